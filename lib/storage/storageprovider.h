#pragma once

#include "storagetypes.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

class StorageProviderPrivate;

// The asynchronous interface of every store. Create one through
// createStorageProvider(), connect to initialized(), call start(), then read
// and write. File stores run on a thread of their own and answer on the
// thread of the context object given with each call; an answer for a context
// that is null or destroyed meanwhile is dropped. The volatile store answers
// synchronously in the calling thread.
class StorageProvider : public QObject
{
    Q_OBJECT
public:
    using TypeFunction = Types::StorageProviderType (*)();

    ~StorageProvider() override;

    QString name() const;

    virtual void start() = 0;
    // After initialized(): 0, or the code of the cause every request is
    // answered with because the store could not open its file (each request
    // tries to open it again).
    virtual int openError() const { return 0; }
    // The codes every store answers a failure with, one per cause
    // (StoreFailure tells the causes apart, and is the only place that
    // maps an engine's code or an errno to one): no room for the file or a
    // write (bytes, inodes, a quota); a file that may not be written (a
    // read-only file system, no access); too few descriptors; a file that
    // another process holds locked; a key/value store at its size limit; a
    // file that is not a store or is corrupt (see setAside()); a blocking
    // read that got no answer within its time (readSync()); any other
    // failure (a table store answers its SQL error type instead).
    static constexpr int Full = -73;
    static constexpr int Blocked = -75;
    static constexpr int NoDescriptors = -77;
    static constexpr int Locked = -78;
    static constexpr int MapFull = -79;
    static constexpr int Damaged = -24;
    static constexpr int Failed = -80;
    static constexpr int TimedOut = -81;
    // A failure that goes once its cause does: asking again later is worth
    // it, and what was not read is unknown, never absent. Any other failure
    // is final: asked again, it fails alike.
    static bool mayHeal(int code);
    // Whether the cause is want of room, on the disk or in a key/value
    // store's map: what frees room may go first.
    static bool wantsRoom(int code);
    // Why a request failed, for a log line.
    static QString healingCause(int code);
    // Whether the store found its file damaged (not a store, or corrupt),
    // moved it aside in its folder and started on a new, empty one: what the
    // file held is unknown, not absent, though reads answer as for an empty
    // store. Any thread; set before the answer to the request that found it.
    bool setAside() const;
    // How often that happened while this store ran: a file made anew lacks
    // what its writers wrote before.
    int timesSetAside() const;
    virtual void write(const QString &key, const QVariant &value, QObject *context,
                       StorageErrorCallback errorCallback) = 0;
    virtual void read(const QString &key, QObject *context, StorageResultCallback callback,
                      StorageErrorCallback errorCallback, const QVariant &param = {}) const = 0;
    // Blocks until the store has answered, or its time is over
    // (TimedOut: the store answers later, so asking again is worth it); an
    // invalid value after errorCallback was called with the code.
    virtual QVariant readSync(const QString &key, StorageErrorCallback errorCallback = {},
                              const QVariant &param = {}) const = 0;

    // Enters (or replaces) the type of a provider class. Called during static
    // initialisation by StorageProviderRegistrar.
    static void registerStorageProvider(const QMetaObject *metaObject, TypeFunction typeFunction);
    // A new, not yet started store of that type, or null when the type has
    // no registered class.
    static StorageProvider *createStorageProvider(const Types::StorageProviderType &type,
                                                  const QString &name, QObject *parent = nullptr);
    // The files a store of that type and name keeps on disk (none for the
    // volatile store), whether they exist or not.
    static QStringList filesOf(Types::StorageProviderType type, const QString &name);

Q_SIGNALS:
    void initialized();

protected:
    StorageProvider(StorageProviderPrivate *d, QObject *parent);
    StorageProviderPrivate *const d_ptr;
};

// Why stores could not open their files, by file: each cause is said once,
// however often the store, or a device made anew on the same file, tries
// again, until the file opens or fails for another cause. Any thread.
namespace StoreOpenLog {
// Whether the cause is new for the file: the caller says it then.
bool failed(const QString &path, const QString &cause);
// Whether the file had failed to open: the caller says that it opens now.
bool opened(const QString &path);
} // namespace StoreOpenLog

// One static object per provider class, defined in that class's source.
class StorageProviderRegistrar
{
public:
    StorageProviderRegistrar(const QMetaObject *metaObject, StorageProvider::TypeFunction typeFunction);
};
