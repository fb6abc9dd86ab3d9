#pragma once

#include "storageprovider_p.h"
#include "unqlitestorage.h"

#include <QObject>

#include <atomic>

namespace KvEngine {
struct Database;
}
class UnqliteStorageWorkerPrivate;

// Lives on the store's thread; every engine call happens here.
class UnqliteStorageWorker : public QObject
{
    Q_OBJECT
public:
    // setAside: counts the damaged files the worker set aside (the
    // provider's flag, which outlives the worker).
    UnqliteStorageWorker(const QString &name, std::atomic<int> *setAside);
    ~UnqliteStorageWorker() override;

    void read(const QString &key, StorageReply &reply);
    // Any thread: answers a read at once when the file is open and nothing
    // is queued (so nothing queued could change the answer) and the lookup
    // did not fail; false otherwise.
    bool readNow(const QString &key, StorageReply &reply) const;
    void write(const QString &key, const QByteArray &value, StorageReply &reply);
    int writeNow(const QString &key, const QByteArray &value);
    void writeBatch(const QList<UnqliteStorage::Change> &changes, StorageReply &reply);
    void readPrefix(const QString &prefix, StorageReply &reply);
    // Any thread: the size of the file's map, 0 until it is open.
    qint64 mapSize() const;
    // Any thread, after initialized(): how opening the file went (KvEngine).
    int openResult() const;

public Q_SLOTS:
    void start();

Q_SIGNALS:
    void initialized();

private:
    void open();
    // Ok once the file is open; else the code of the cause to answer with.
    // A file that is not open is tried again first.
    int closedCode();
    // After an answer that a handle opened anew may not give (Broken, or a
    // file damaged under it): the handle is closed (once no read of another
    // thread holds it) and the file opened anew, checked, and set aside when
    // damaged; whether a file is open again.
    bool reopen(int rc);
    // rc, or the cause of an open that failed after reopen() closed the
    // handle.
    int answerAfterReopen(int rc) const;
    // Logs a failed write of key (many writers do not wait for the outcome).
    void noteWriteResult(const QString &key, int rc);

    std::atomic<int> *const setAsideFlag;
    UnqliteStorageWorkerPrivate *d;
};

class UnqliteStorageWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    UnqliteStorageWorkerPrivate(const QString &name, UnqliteStorageWorker *q);
    ~UnqliteStorageWorkerPrivate() override;

    QString name;
    QString path;
    KvEngine::Database *database = nullptr;
    bool opened = false;
    bool fullReported = false;  // the critical line for a full store, once until a write succeeds
    // Writes refused since the start because the map is at its size limit.
    qint64 mapFullRefused = 0;
    // The open handle, for reads from other threads; published after opening.
    std::atomic<KvEngine::Database *> shared{nullptr};
    // Reads of other threads under way on the shared handle.
    mutable std::atomic<int> nowReaders{0};
    // The size of the file's map, published with the handle.
    std::atomic<qint64> mapSize{0};
    std::atomic<int> openResult{0};
    UnqliteStorageWorker *q_ptr;
};

class UnqliteStoragePrivate : public StorageProviderPrivate
{
    Q_OBJECT
public:
    explicit UnqliteStoragePrivate(const QString &name);
    ~UnqliteStoragePrivate() override;

    UnqliteStorageWorker *worker;
    StorageWorkerHost host;
};
