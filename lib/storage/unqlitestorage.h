#pragma once

#include "storageprovider.h"

#include <chrono>

class UnqliteStoragePrivate;

// Store type 0: a persistent map from text keys to byte values in the file
// "<configuration base path>/<name>.db", worked on by the thread
// "Storage <name>". Values are stored as their byte form (text as UTF-8,
// numbers as decimal text); reads answer a QByteArray. Every write is its own
// committed transaction.
class UnqliteStorage : public StorageProvider
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit UnqliteStorage(const QString &name, QObject *parent = nullptr);
    ~UnqliteStorage() override;

    void start() override;
    void write(const QString &key, const QVariant &value, QObject *context,
               StorageErrorCallback errorCallback) override;
    void read(const QString &key, QObject *context, StorageResultCallback callback,
              StorageErrorCallback errorCallback, const QVariant &param = {}) const override;
    QVariant readSync(const QString &key, StorageErrorCallback errorCallback = {},
                      const QVariant &param = {}) const override;

    // One change of a batch: the value stored under the key, or the key's
    // record removed.
    struct Change
    {
        QString key;
        QByteArray value;
        bool remove = false;
    };
    // The changes, in their order, as one committed transaction: all of them
    // or none. committed gets an invalid value once they are on disk;
    // errorCallback the code of the change or commit that failed (nothing is
    // changed then). Removing a key without record is no failure.
    void writeBatch(QList<Change> changes, QObject *context, StorageResultCallback committed,
                    StorageErrorCallback errorCallback);
    // The same, waited for (at most as long as a blocking read): 0 once the
    // changes are on disk, else the code of the failure.
    int writeBatchNow(QList<Change> changes);
    // Every record whose key begins with prefix, in ascending byte order of
    // the keys' UTF-8 form and all from one moment: callback gets a
    // QVariantList of two-element QVariantLists {key (QString), value
    // (QByteArray)}, empty when there is none.
    void readPrefix(const QString &prefix, QObject *context, StorageResultCallback callback,
                    StorageErrorCallback errorCallback) const;

    // Requests queued or running, from any thread: how far the store lags
    // behind its writers.
    int queuedRequests() const;
    // From any thread: how many bytes the file may hold at most, 0 until it
    // is open.
    qint64 mapSize() const;
    int openError() const override;

    // Failures answer StorageProvider's codes: Full for no room on the disk,
    // MapFull for a write past the map's size (ZVXKVMAPSIZE), which the
    // disk's room does not mend.
    // How long a start that found a store without room (Full) waits before
    // it asks again: ZVXFULLDISKRETRY (ms) when it is a positive number, else
    // 15 s.
    static std::chrono::milliseconds fullRetryInterval();

private:
    UnqliteStoragePrivate *d() const;
};
