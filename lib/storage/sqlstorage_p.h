#pragma once

#include "sqlstorage.h"
#include "storageprovider_p.h"

#include <QObject>
#include <QSqlDatabase>

#include <atomic>

class SqlStorageWorkerPrivate;

// Lives on the store's thread; the database connection is used only there.
class SqlStorageWorker : public QObject
{
    Q_OBJECT
public:
    explicit SqlStorageWorker(const QString &name);
    ~SqlStorageWorker() override;

    void write(const QVariant &request, StorageReply &reply);
    void read(const QVariant &request, StorageReply &reply);
    // Any thread, after initialized(): 0, or the code every request is
    // answered with while the file does not open.
    int openResult() const;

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
