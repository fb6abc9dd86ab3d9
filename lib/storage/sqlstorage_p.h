#pragma once

#include "sqlstorage.h"
#include "storageprovider_p.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QSqlDatabase>

#include <atomic>

class SqlStorageWorkerPrivate;

// Lives on the store's thread; the database connection is used only there.
class SqlStorageWorker : public QObject
{
    Q_OBJECT
public:
    // setAside: counts the damaged files the worker set aside (the
    // provider's flag, which outlives the worker).
    SqlStorageWorker(const QString &name, std::atomic<int> *setAside);
    ~SqlStorageWorker() override;

    // rowByRow: a list insert answers a SqlStorage::RowsAnswer as its result.
    void write(const QVariant &request, StorageReply &reply, bool rowByRow = false);
    void read(const QVariant &request, StorageReply &reply);
    // The same, SQLite's busy wait for another process's lock bounded by
    // lockWaitMs and by what is left of deadline.
    void read(const QVariant &request, StorageReply &reply, QDeadlineTimer deadline, int lockWaitMs);
    // Any thread, after initialized(): 0, or the code every request is
    // answered with while the file does not open.
    int openResult() const;
    // Any thread: the requests queued so far are the store's last. Once one
    // of them finds the file locked by another process, the rest no longer
    // wait SQLite's busy time for it (each would, and a stop would then take
    // that time once per request queued behind the lock).
    void stopping() { m_stopping.store(true, std::memory_order_release); }
    bool isStopping() const { return m_stopping.load(std::memory_order_acquire); }

public Q_SLOTS:
    void start();

Q_SIGNALS:
    void initialized();

private:
    // Opens the file, saying why not once per cause.
    void open();
    // Whether the file is open (each request tries again); if not, the
    // request is answered with why.
    bool isOpen(StorageReply &reply);
    void writeOnce(const QVariant &request, StorageReply &reply, bool rowByRow);
    void readOnce(const QVariant &request, StorageReply &reply);
    // Runs a request; when it found the file damaged, sets the file aside
    // and runs it again on a new one.
    template <typename Run>
    void runMending(StorageReply &reply, Run run);
    // Moves a damaged file aside and opens a new one with the tables and
    // indexes the old one was asked for; whether the file was moved (the
    // new one may still not open, for a cause that goes away).
    bool setAsideAndReopen(const QString &why);
    // Makes the tables and indexes asked for that the file lacks, current
    // (a create or index request) among them: 0, or the code of one that
    // failed for a cause that goes away (it is made again before the next
    // statement), or current's own failure.
    int applySchema(const QVariantMap *current);
    void rememberSchema(const QVariantMap &request);
    void closeDatabase();

    std::atomic<int> *const setAsideFlag;
    std::atomic<bool> m_stopping{false};
    SqlStorageWorkerPrivate *d;
};

class SqlStorageWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    SqlStorageWorkerPrivate(const QString &name, SqlStorageWorker *q);
    ~SqlStorageWorkerPrivate() override;

    QString name;
    QString path;
    QString connectionName;
    QSqlDatabase database; // added and opened on the worker thread by start()
    std::atomic<int> openResult{0};
    // The code a failed statement is answered with (StoreFailure's causes
    // told apart through the connection's own codes); notes a damaged file.
    // reading: the statement only reads (a select), so it needs no room.
    int failureCode(const QSqlError &error, bool reading = false);
    // A statement found the file damaged (not a database, or corrupt).
    bool damaged = false;
    // A statement of the last requests found the file locked: the others
    // try it without SQLite's busy wait (see SqlStorageWorker::stopping()).
    bool lockedAtStop = false;
    void dropBusyWait();
    // SQLite's busy wait for the statements from now on: ms, at most the
    // usual one; none once the store stops behind a lock.
    void setBusyWait(int ms);
    // The create and index requests asked for so far, in order: a file set
    // aside is replaced by one that has the same tables, and a table that
    // found no room is made before any later statement. A device has a
    // handful.
    struct SchemaEntry
    {
        QVariantMap request;
        bool applied = false;
    };
    QList<SchemaEntry> schema;
    qsizetype schemaPending = 0;
    SqlStorageWorker *q_ptr;
};

class SqlStoragePrivate : public StorageProviderPrivate
{
    Q_OBJECT
public:
    explicit SqlStoragePrivate(const QString &name);
    ~SqlStoragePrivate() override;

    SqlStorageWorker *worker;
    StorageWorkerHost host;
};
