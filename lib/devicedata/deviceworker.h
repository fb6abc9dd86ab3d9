#pragma once

#include "deviceread.h"

#include "storagetypes.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUuid>
#include <QVariantMap>

#include <functional>

class DeviceWorkerPrivate;

// Owns a device's stores and data tree on the device's own thread. Every
// operation is queued to that thread, in call order, and answers on the
// thread of the caller's context object.
class DeviceWorker : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void()>;
    using TreeCallback = std::function<void(const QVariantMap &)>;
    using ValueCallback = std::function<void(const QVariant &)>;
    using ConfirmCallback = std::function<void(QVariant &)>;
    // Told instead of the answer when a table's rows could not be read
    // (code: the store's, StorageProvider::mayHeal() tells whether asking
    // again later is worth it): never an answer that lacks them.
    using ReadRefused = std::function<void(int code)>;
    // Told once, before the answer, when a read relative to a time is to be
    // made again later (see valueTree()): it waits for a table's store
    // (code: why, as ReadRefused's).
    using ReadWaits = std::function<void(int code)>;
    // Given the current tree, what to write into it; empty for nothing.
    using TreeChange = std::function<QVariantMap(const QVariantMap &)>;

    explicit DeviceWorker(const QUuid &uuid, QObject *parent = nullptr);
    ~DeviceWorker() override;

    // Any thread, as the device's stop begins: what its SQL stores hold
    // queued is their last work, so that a table another process holds
    // locked keeps the stop (and a read on the worker thread waiting behind
    // the lock) waiting SQLite's busy time once, not once per request.
    void stopping();

    // The stores a device of that uuid keeps, by kind and name.
    static QList<QPair<Types::StorageProviderType, QString>> storesOf(const QUuid &uuid);

    void configTree(const QString &path, QObject *context, TreeCallback callback);
    void configTree(QObject *context, TreeCallback callback);
    void metaTree(const QString &path, QObject *context, TreeCallback callback);
    void metaTree(QObject *context, TreeCallback callback);
    void transactionTree(const QString &path, QObject *context, TreeCallback callback);
    void transactionTree(QObject *context, TreeCallback callback);
    // Reads relative to a time read the tables' rows changed since (reads
    // without one, the values last written). While a table's store fails
    // for a cause that goes away (another process's lock, a read that timed
    // out behind queued work), the read is made again after a pause that
    // grows, for readWaitMs() at most; then, or at once for a failure that
    // does not go away (or while 64 other reads wait), refused gets the
    // code. Without refused the answer is made then as the rows read: those
    // that could not be are unknown (a null value), never none. One of the
    // two answers each read; waits hears first when the read waits. Each
    // try ends within the read's time: the first waits for another
    // process's lock 250 ms at most (its caller hears soon that it waits),
    // those after SQLite's busy time at most.
    void valueTree(const QString &path, QObject *context, TreeCallback callback, QDateTime at = {},
                   ReadRefused refused = {}, ReadWaits waits = {});
    void valueTree(QObject *context, TreeCallback callback, QDateTime at = {}, ReadRefused refused = {},
                   ReadWaits waits = {});
    // Each section of the root relative to its own stored update time; as
    // valueTree() relative to a time.
    void valueTreeByUpdateTime(QObject *context, TreeCallback callback, ReadRefused refused = {});
    // The whole value tree as an indented JSON document, rendered on the
    // worker thread, which keeps it for currentValueTreeJson().
    void valueTreeJson(QObject *context, std::function<void(const QByteArray &)> callback);
    // Callable from any thread, never waits: the last document valueTreeJson()
    // rendered, when nothing has changed in the tree and no write is queued
    // since. False when only valueTreeJson() can tell the current tree.
    bool currentValueTreeJson(QByteArray *json) const;

    // As valueTree().
    void value(const QString &path, QObject *context, ValueCallback callback, QDateTime at = {},
               ReadRefused refused = {});
    void properties(const QString &path, QObject *context, ValueCallback callback);

    void setConfigTree(const QVariantMap &tree, QObject *context, Done done);
    void setValueTree(const QVariantMap &tree, QObject *context, Done done);
    // As setValueTree(); stored tells whether every row the write gave the
    // tables is stored (false: one was given up).
    void storeValueTree(const QVariantMap &tree, QObject *context, std::function<void(bool stored)> stored);
    void setMetaTree(const QVariantMap &tree, QObject *context, Done done);
    void setTransactionTree(const QVariantMap &tree, QObject *context, Done done);
    void setValue(const QString &path, const QVariant &value, QObject *context, Done done);
    using FrameDone = std::function<void(int refusedNodes)>;
    // Meta tree (unless empty), then value tree, in one job. New nodes that
    // would take the whole tree past maxNodes are left out; done gets their
    // number. Message tables the frame adds rows to keep their newest
    // maxTableRows rows from then on (<= 0: no cap). The value trees of
    // tableLists go between meta and values, in order.
    void writeFrame(const QVariantMap &meta, const QVariantMap &values, int maxNodes, int maxTableRows,
                    QObject *context, FrameDone done, const QList<QVariantMap> &tableLists = {});
    // Writes queued and not yet run; from any thread.
    int queuedWrites() const;
    // Reads the transaction tree, asks change what to write and writes it, in
    // one job: no other write lands between the read and the write. done
    // gets what was written (empty when nothing was).
    void updateTransactionTree(TreeChange change, QObject *context, TreeCallback done);

    void subscribeConfigTree(const QString &path, TreeCallback callback, QObject *context);
    void subscribeValueTree(const QString &path, TreeCallback callback, QObject *context);
    void subscribeMetaTree(const QString &path, TreeCallback callback, QObject *context);
    void subscribeTransactionTree(const QString &path, TreeCallback callback, QObject *context);

    void confirmMessage(const QVariantMap &message, ConfirmCallback callback, QObject *context);
    // The rows of "messages" changed since that node's last value change; the
    // first one's "message", or an empty map when there is none. Rows that
    // cannot be read: as valueTree() relative to a time.
    void currentMessage(QObject *context, TreeCallback callback, ReadRefused refused = {});
    // Identity, cloud id and the value tree by update time, read in one step.
    // While a table's store fails for a cause that goes away the read waits
    // without a time limit (see readForCloud()); a caller that passes
    // refused is told waits as valueTree() does, and refused once
    // readWaitMs() passed since it asked (or at once while 64 such wait).
    void dataRead(QObject *context, std::function<void(DeviceRead)> callback, ReadRefused refused = {},
                  ReadWaits waits = {});

    // The current value branch at name; an empty map before the tree exists.
    Q_INVOKABLE QVariant value(QString name);

    // How long a read waits for a table's store to answer (ms, default
    // 30000; counted from when it was asked, the tries themselves
    // included).
    static int readWaitMs();
    // Tests shorten it; <= 0 restores the default.
    static void setReadWaitMs(int ms);

public slots:
    void start(QVariantMap meta);

signals:
    void flush();
    void initialized();
    // Instead of initialized(): a store could not open its file (no room,
    // no access, a read-only disk, a directory in its place). The device is
    // unusable. code: the store's (StorageProvider::mayHeal() tells whether
    // waiting mends it); files: the store's files, its own first (a
    // journal, a lock file after it).
    void initializationFailed(int code, const QStringList &files);
    // Emitted on the worker thread, before initialized() and whenever any
    // of them changes; blank as in Device::Identity.
    void identityChanged(const QString &serial, const QString &cloudId, bool blank);

private:
    DeviceWorkerPrivate *d;
};
