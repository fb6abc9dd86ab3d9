#include "sqlstorage.h"
#include "sqlstorage_p.h"

#include "logburst.h"
#include "sqlrequest.h"
#include "systemhelper.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSqlStorage, "zvx.storage.sql")

namespace {
const StorageProviderRegistrar registrar(&SqlStorage::staticMetaObject, [] { return Types::Sql; });

// Every device has a store of its own, so a connection's page cache grows
// page by page as it is used rather than with SQLite's default room for 20
// pages written on the first statement. Set during static initialisation,
// before any connection exists; SQLite refuses it once initialised, which
// leaves its default in place.
const int pageCacheGrowsOnDemand = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
// Memory statistics take one process-wide mutex on every allocation, which
// each device's store thread would wait for at start-up; nothing reads them.
const int noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
// A store is opened for every new device an outsider names: on a read-only
// disk each of them fails the same way.
SharedLogBurst openLines;

bool refused(const SqlRequest::Statement &statement, const QString &store, StorageReply &reply)
{
    if (!statement.refused())
        return false;
    qCWarning(lcSqlStorage).noquote() << QStringLiteral("Store %1 refused a request: %2").arg(store, statement.refusal);
    reply.error(SqlStorage::Refused);
    return true;
}

bool run(QSqlQuery &query, const SqlRequest::Statement &statement)
{
    if (!query.prepare(statement.text))
        return false;
    for (const QVariant &value : statement.bindings)
        query.addBindValue(value);
    return query.exec();
}

// The code a failed statement is answered with: Full when SQLite found no
// room on the disk, which callers wait out; else the QSqlError type.
int failureCode(const QSqlError &error)
{
    bool numeric = false;
    const int native = error.nativeErrorCode().toInt(&numeric);
    if ((numeric && (native & 0xff) == SQLITE_FULL)
        || error.databaseText().contains(QLatin1String("database or disk is full"), Qt::CaseInsensitive))
        return SqlStorage::Full;
    return int(error.type());
}

// SQLite compares table names without regard to letter case.
bool tableExists(const QSqlDatabase &database, const QString &table)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE"));
    query.addBindValue(table);
    return query.exec() && query.next();
}

// {"table": T, T: [row, ...]}: the rows in one transaction, so that a list
// costs one write to disk, not one for each row. A row that fails leaves
// the others in; the first failure's code is reported. With "then" (a delete
// or update request on T, or a list of them), these run in order in the same
// transaction once every row went in, and never after a row failed: rows a
// table gives up for new ones stay until the new ones are stored. The list
// of rows may be empty. With "answer" set, a success is
// reported too (SqlStorage::Inserted): a caller that keeps rows until they
// are stored learns when.
void insertRows(QSqlDatabase &database, const QString &store, const QVariantMap &request, StorageReply &reply)
{
    const QString table = SqlRequest::text(request, QStringLiteral("table"));
    const QVariantList rows = request.value(table).toList();
    const bool inTransaction = database.transaction();
    int firstFailure = 0;
    int failures = 0;
    QString reason;
    for (const QVariant &row : rows) {
        QVariantMap one = request;
        one.insert(table, row);
        const SqlRequest::Statement statement = SqlRequest::insert(one);
        QSqlQuery query(database);
        if (statement.refused() || !run(query, statement)) {
            if (failures++ == 0) {
                firstFailure = statement.refused() ? SqlStorage::Refused : failureCode(query.lastError());
                reason = statement.refused() ? statement.refusal : query.lastError().text();
            }
        }
    }
    bool thenFailed = false;
    const QVariant then = request.value(QStringLiteral("then"));
    const QVariantList thenRequests = then.metaType().id() == QMetaType::QVariantMap ? QVariantList{then}
                                                                                   : then.toList();
    for (const QVariant &entry : thenRequests) {
        if (failures > 0 || entry.metaType().id() != QMetaType::QVariantMap)
            break;
        QVariantMap next = entry.toMap();
        next.insert(QStringLiteral("table"), table);
        const bool update = SqlRequest::text(next, QStringLiteral("statement")) == QLatin1String("update");
        const SqlRequest::Statement statement = update ? SqlRequest::update(next) : SqlRequest::remove(next);
        QSqlQuery query(database);
        if (statement.refused() || !run(query, statement)) {
            // The rows stay in; the table is cut at a later insert.
            failures = 1;
            thenFailed = true;
            firstFailure = statement.refused() ? SqlStorage::Refused : failureCode(query.lastError());
            reason = QStringLiteral("%1: %2")
                         .arg(update ? QStringLiteral("updating rows") : QStringLiteral("removing the oldest rows"),
                              statement.refused() ? statement.refusal : query.lastError().text());
        }
    }
    if (inTransaction && !database.commit()) {
        // A statement that failed for want of room may have rolled the
        // transaction back already: its failure is the one that tells why.
        if (failures == 0) {
            firstFailure = failureCode(database.lastError());
            reason = database.lastError().text();
        }
        failures = int(rows.size());
        thenFailed = false;
        database.rollback();
    }
    if (failures == 0) {
        if (request.value(QStringLiteral("answer")).toBool())
            reply.error(SqlStorage::Inserted);
        return;
    }
    if (thenFailed) {
        qCWarning(lcSqlStorage).noquote()
            << QStringLiteral("Failed to finish an insert of %1 rows in store %2 (table %3): code %4, %5")
                   .arg(rows.size())
                   .arg(store, table.left(64))
                   .arg(firstFailure)
                   .arg(reason);
    } else {
        qCWarning(lcSqlStorage).noquote() << QStringLiteral("Failed to insert %1 of %2 rows in store %3 (table %4): code %5, %6")
                                                 .arg(failures)
                                                 .arg(rows.size())
                                                 .arg(store, table.left(64))
                                                 .arg(firstFailure)
                                                 .arg(reason);
    }
    reply.error(firstFailure);
}

} // namespace

SqlStorageWorkerPrivate::SqlStorageWorkerPrivate(const QString &name, SqlStorageWorker *q)
    : QObject(q),
      name(name),
      path(StorageProvider::filesOf(Types::Sql, name).constFirst()),
      connectionName(QStringLiteral("%1-%2").arg(name, QUuid::createUuid().toString())),
      q_ptr(q)
{
}

SqlStorageWorkerPrivate::~SqlStorageWorkerPrivate()
{
    if (!database.isValid())
        return;
    database.close();
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

SqlStorageWorker::SqlStorageWorker(const QString &name) : d(new SqlStorageWorkerPrivate(name, this))
{
}

SqlStorageWorker::~SqlStorageWorker() = default;

void SqlStorageWorker::start()
{
    Q_UNUSED(pageCacheGrowsOnDemand);
    // Added here rather than at construction: a connection belongs to the
    // thread that adds it.
    d->database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d->connectionName);
    d->database.setDatabaseName(d->path);
    open();
    Q_EMIT initialized();
}

void SqlStorageWorker::open()
{
    // SQLite opens a file it may not write read-only, and one it may not
    // open at all answers only at the first statement, with lines of its
    // own: the file is tried for writing here first, and its errno said.
    int rc = 0;
    QString cause;
    const QByteArray file = QFile::encodeName(d->path);
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        rc = error == ENOSPC || error == EDQUOT ? SqlStorage::Full : SqlStorage::NotOpen;
        cause = QString::fromLocal8Bit(std::strerror(error));
    } else {
        ::close(fd);
        // A cache holds device data and is for the service alone, like the
        // other stores (its journal follows the file's own mode).
        QFile owned(d->path);
        if (!owned.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            qCWarning(lcSqlStorage).noquote()
                << QStringLiteral("Cannot make %1 owner-only: %2").arg(d->path, owned.errorString());
        if (!d->database.open()) {
            rc = SqlStorage::NotOpen;
            cause = d->database.lastError().text();
        }
    }
    d->openResult.store(rc, std::memory_order_release);
    if (rc == 0) {
        if (StoreOpenLog::opened(d->path))
            qCInfo(lcSqlStorage).noquote() << QStringLiteral("Store %1 opened its file %2").arg(d->name, d->path);
    } else if (StoreOpenLog::failed(d->path, cause) && openLines.admit("store closed", lcSqlStorage())) {
        qCWarning(lcSqlStorage).noquote()
            << QStringLiteral("Cannot open database %1: %2; it is tried again").arg(d->path, cause);
    }
}

bool SqlStorageWorker::isOpen(StorageReply &reply)
{
    if (d->database.isOpen())
        return true;
    // No statement runs on a closed connection: each would only say so,
    // without the file or the cause.
    open();
    if (d->database.isOpen())
        return true;
    reply.error(d->openResult.load(std::memory_order_relaxed));
    return false;
}

int SqlStorageWorker::openResult() const
{
    return d->openResult.load(std::memory_order_acquire);
}

void SqlStorageWorker::write(const QVariant &value, StorageReply &reply)
{
    if (value.metaType().id() != QMetaType::QVariantMap)
        return;
    if (!isOpen(reply))
        return;
    const QVariantMap request = value.toMap();
    const QVariant statementEntry = request.value(QStringLiteral("statement"));
    if (!statementEntry.isValid() || !statementEntry.canConvert<QString>())
        return;
    const QString kind = statementEntry.toString();
    if (kind == QLatin1String("insert")
        && request.value(SqlRequest::text(request, QStringLiteral("table"))).metaType().id() == QMetaType::QVariantList)
        return insertRows(d->database, d->name, request, reply);

    SqlRequest::Statement statement;
    if (kind == QLatin1String("insert"))
        statement = SqlRequest::insert(request);
    else if (kind == QLatin1String("create"))
        statement = SqlRequest::create(request);
    else if (kind == QLatin1String("update"))
        statement = SqlRequest::update(request);
    else if (kind == QLatin1String("index"))
        statement = SqlRequest::index(request);
    else if (kind == QLatin1String("delete"))
        statement = SqlRequest::remove(request);
    else
        return reply.error(SqlStorage::Refused);
    if (refused(statement, d->name, reply))
        return;
    // Every start after the first finds its tables in place: the caller
    // hears of it as before, the log does not.
    if (kind == QLatin1String("create") && tableExists(d->database, request.value(QStringLiteral("table")).toString()))
        return reply.error(int(QSqlError::StatementError));

    QSqlQuery query(d->database);
    const bool done = run(query, statement);
    if (!done)
        // Logged here: many writers do not wait for the outcome.
        qCWarning(lcSqlStorage).noquote()
            << QStringLiteral("Failed to %1 in store %2 (table %3): code %4, %5")
                   .arg(kind, d->name, request.value(QStringLiteral("table")).toString().left(64))
                   .arg(int(query.lastError().type()))
                   .arg(query.lastError().text());
    if (kind == QLatin1String("update")) {
        // Only want of room is told apart: a caller waits that out.
        if (!done)
            return reply.error(failureCode(query.lastError()) == SqlStorage::Full ? SqlStorage::Full : SqlStorage::Refused);
        return reply.error(query.numRowsAffected() > 0 ? SqlStorage::Updated : SqlStorage::Refused);
    }
    if (!done)
        reply.error(failureCode(query.lastError()));
}

void SqlStorageWorker::read(const QVariant &value, StorageReply &reply)
{
    const SqlRequest::Statement statement = SqlRequest::select(value.toMap());
    if (refused(statement, d->name, reply))
        return;
    if (!isOpen(reply))
        return;
    QVariantList rows;
    QSqlQuery query(d->database);
    query.setForwardOnly(true);
    if (run(query, statement)) {
        while (query.next()) {
            const QSqlRecord record = query.record();
            QVariantMap row;
            for (int i = 0; i < record.count(); ++i)
                row.insert(record.fieldName(i), record.value(i));
            rows.append(QVariantMap{{statement.rowKey, row}});
        }
    }
    reply.result(QVariant(rows));
}

SqlStoragePrivate::SqlStoragePrivate(const QString &name)
    : StorageProviderPrivate(name),
      worker(new SqlStorageWorker(name)),
      host(this, worker, QStringLiteral("Sql Storage %1").arg(name))
{
    connect(host.thread(), &QThread::started, worker, &SqlStorageWorker::start);
}

SqlStoragePrivate::~SqlStoragePrivate()
{
    host.stop();
}

SqlStorage::SqlStorage(const QString &name, QObject *parent)
    : StorageProvider(new SqlStoragePrivate(name), parent)
{
    connect(d()->worker, &SqlStorageWorker::initialized, this, &StorageProvider::initialized);
}

SqlStorage::~SqlStorage() = default;

int SqlStorage::openError() const
{
    return d()->worker->openResult();
}

SqlStoragePrivate *SqlStorage::d() const
{
    return static_cast<SqlStoragePrivate *>(d_ptr);
}

void SqlStorage::start()
{
    d()->host.start();
}

void SqlStorage::write(const QString &, const QVariant &value, QObject *context, StorageErrorCallback errorCallback)
{
    SqlStorageWorker *worker = d()->worker;
    d()->host.post(context, {}, std::move(errorCallback),
                   [worker, value](StorageReply &reply) { worker->write(value, reply); });
}

void SqlStorage::read(const QString &, QObject *context, StorageResultCallback callback,
                      StorageErrorCallback errorCallback, const QVariant &param) const
{
    SqlStorageWorker *worker = d()->worker;
    d()->host.post(context, std::move(callback), std::move(errorCallback),
                   [worker, param](StorageReply &reply) { worker->read(param, reply); });
}

QVariant SqlStorage::readSync(const QString &, StorageErrorCallback errorCallback, const QVariant &param) const
{
    SqlStorageWorker *worker = d()->worker;
    return d()->host.runBlocking(errorCallback, [worker, param](StorageReply &reply) { worker->read(param, reply); });
}
