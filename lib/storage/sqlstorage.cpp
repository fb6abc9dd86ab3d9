#include "sqlstorage.h"
#include "sqlstorage_p.h"

#include "logburst.h"
#include "sqlrequest.h"
#include "storefailure.h"
#include "systemhelper.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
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
// How long a statement waits for a lock another process holds (the one Qt's
// driver sets at the open).
constexpr int kBusyWaitMs = 5000;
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

sqlite3 *handleOf(const QSqlDatabase &database)
{
    if (!database.isOpen() || !database.driver())
        return nullptr;
    const QVariant handle = database.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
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
// costs one write to disk, not one for each row. The answer is true row by
// row: a row refused for a cause of its own (a constraint, a column that is
// no plain name) is left out and the others go in; at a failure that may
// heal (no room, a lock another process holds) the rows after it are not
// tried and fail with it (the list waits from there, in its order); when
// the transaction goes (SQLite takes it back after some failures, the
// commit fails) every row fails with its code. With "then" (a delete or
// update request on T, or a list of them), these run in order in the same
// transaction once every row went in, and never after a row failed: rows a
// table gives up for new ones stay until the new ones are stored; one that
// fails takes every row back with it. The list of rows may be empty.
SqlStorage::RowsAnswer insertRows(SqlStorageWorkerPrivate *d, const QVariantMap &request)
{
    QSqlDatabase &database = d->database;
    const QString &store = d->name;
    const QString table = SqlRequest::text(request, QStringLiteral("table"));
    const QVariantList rows = request.value(table).toList();
    SqlStorage::RowsAnswer answer;
    answer.codes = QList<int>(rows.size(), int(SqlStorage::Inserted));
    int firstFailure = 0;
    QString reason;
    QString failedStep;
    const auto fail = [&](int code, const QString &why) {
        if (firstFailure == 0) {
            firstFailure = code;
            reason = why;
        }
    };
    // Every row fails with code: nothing of the list is in the table.
    const auto takeBackAll = [&](int code, const QString &why) {
        answer.codes.fill(code);
        fail(code, why);
    };
    sqlite3 *handle = handleOf(database);
    // SQLite ends a transaction by itself after some failures (no room, no
    // memory): the rows before are gone then, and a row after would commit
    // on its own.
    const auto transactionGone = [handle] { return handle && sqlite3_get_autocommit(handle) != 0; };
    bool whole = true;
    if (!database.transaction()) {
        takeBackAll(d->failureCode(database.lastError()), database.lastError().text());
        whole = false;
    }
    for (qsizetype i = 0; whole && i < rows.size(); ++i) {
        QVariantMap one = request;
        one.insert(table, rows.at(i));
        const SqlRequest::Statement statement = SqlRequest::insert(one);
        QSqlQuery query(database);
        if (statement.refused()) {
            answer.codes[i] = SqlStorage::Refused;
            fail(SqlStorage::Refused, statement.refusal);
            continue;
        }
        if (run(query, statement))
            continue;
        const int code = d->failureCode(query.lastError());
        answer.codes[i] = code;
        fail(code, query.lastError().text());
        if (d->damaged || transactionGone()) {
            takeBackAll(code, query.lastError().text());
            whole = false;
        } else if (StorageProvider::mayHeal(code)) {
            // Each row after would only wait for the same cause (a lock: for
            // SQLite's busy time each).
            for (qsizetype j = i + 1; j < rows.size(); ++j)
                answer.codes[j] = code;
            break;
        }
    }
    const bool rowsIn = whole && answer.whole();
    const QVariant then = request.value(QStringLiteral("then"));
    const QVariantList thenRequests = then.metaType().id() == QMetaType::QVariantMap ? QVariantList{then}
                                                                                   : then.toList();
    for (const QVariant &entry : thenRequests) {
        if (!rowsIn || !whole || entry.metaType().id() != QMetaType::QVariantMap)
            break;
        QVariantMap next = entry.toMap();
        next.insert(QStringLiteral("table"), table);
        const bool update = SqlRequest::text(next, QStringLiteral("statement")) == QLatin1String("update");
        const SqlRequest::Statement statement = update ? SqlRequest::update(next) : SqlRequest::remove(next);
        QSqlQuery query(database);
        if (statement.refused() || !run(query, statement)) {
            failedStep = update ? QStringLiteral("updating rows") : QStringLiteral("removing the oldest rows");
            takeBackAll(statement.refused() ? SqlStorage::Refused : d->failureCode(query.lastError()),
                        statement.refused() ? statement.refusal : query.lastError().text());
            whole = false;
        }
    }
    if (whole && !database.commit()) {
        firstFailure = 0;
        takeBackAll(d->failureCode(database.lastError()), database.lastError().text());
        failedStep = QStringLiteral("committing");
        whole = false;
    }
    if (!whole)
        database.rollback();
    if (firstFailure == 0)
        return answer;
    answer.then = firstFailure;
    const qsizetype failed = std::count_if(answer.codes.cbegin(), answer.codes.cend(),
                                           [](int code) { return code != SqlStorage::Inserted; });
    if (!failedStep.isEmpty()) {
        qCWarning(lcSqlStorage).noquote()
            << QStringLiteral("Failed to finish an insert of %1 rows in store %2 (table %3) %4: code %5, %6; "
                              "none of the rows went in")
                   .arg(rows.size())
                   .arg(store, table.left(64), failedStep)
                   .arg(firstFailure)
                   .arg(reason);
    } else {
        qCWarning(lcSqlStorage).noquote() << QStringLiteral("Failed to insert %1 of %2 rows in store %3 (table %4): code %5, %6")
                                                 .arg(failed)
                                                 .arg(rows.size())
                                                 .arg(store, table.left(64))
                                                 .arg(firstFailure)
                                                 .arg(reason);
    }
    return answer;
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

int SqlStorageWorkerPrivate::failureCode(const QSqlError &error, bool reading)
{
    bool numeric = false;
    StoreFailure::Failure failure{StoreFailure::Engine::Sqlite, error.nativeErrorCode().toInt(&numeric), 0, path,
                                  error.databaseText()};
    failure.reading = reading;
    if (sqlite3 *handle = handleOf(database)) {
        // The connection's own codes are the extended ones, with the errno
        // of the system call that failed.
        failure.code = sqlite3_extended_errcode(handle);
        failure.systemErrno = sqlite3_system_errno(handle);
    } else if (!numeric) {
        failure.code = SQLITE_ERROR;
    }
    const StoreFailure::Cause cause = StoreFailure::classify(failure);
    if (cause == StoreFailure::Cause::Damaged)
        damaged = true;
    if (cause == StoreFailure::Cause::Locked && q_ptr->isStopping()) {
        lockedAtStop = true;
        dropBusyWait();
    }
    return StoreFailure::code(cause, int(error.type()));
}

void SqlStorageWorkerPrivate::dropBusyWait()
{
    if (sqlite3 *handle = handleOf(database))
        sqlite3_busy_timeout(handle, 0);
}

void SqlStorageWorkerPrivate::setBusyWait(int ms)
{
    if (sqlite3 *handle = handleOf(database))
        sqlite3_busy_timeout(handle, lockedAtStop ? 0 : qBound(0, ms, kBusyWaitMs));
}

SqlStorageWorker::SqlStorageWorker(const QString &name, std::atomic<int> *setAside)
    : setAsideFlag(setAside)
    , d(new SqlStorageWorkerPrivate(name, this))
{
}

SqlStorageWorker::~SqlStorageWorker() = default;

void SqlStorageWorker::start()
{
    Q_UNUSED(pageCacheGrowsOnDemand);
    // Qt's SQL module registers the clean-up of its driver table at the
    // table's first use, behind a flag it sets without a lock: two stores
    // starting at once on their threads could register it twice, and two
    // such clean-ups register each other again for ever as the program ends
    // (a stop that never finished). The first use is made by one thread while
    // the others wait.
    static const bool driversKnown = !QSqlDatabase::drivers().isEmpty();
    Q_UNUSED(driversKnown);
    // Added here rather than at construction: a connection belongs to the
    // thread that adds it.
    d->database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d->connectionName);
    d->database.setDatabaseName(d->path);
    open();
    Q_EMIT initialized();
}

void SqlStorageWorker::closeDatabase()
{
    d->database.close();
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
        rc = StoreFailure::code(StoreFailure::fromErrno(error, d->path), SqlStorage::Failed);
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
            cause = d->database.lastError().text();
            rc = d->failureCode(d->database.lastError());
            // An SQL error type, or none: no cause of its own.
            if (StoreFailure::ofCode(rc) == StoreFailure::Cause::Other || rc == 0)
                rc = SqlStorage::Failed;
        } else {
            // A file that is not a database opens all the same: its first
            // statement tells, as does a lock another process holds.
            if (d->lockedAtStop)
                d->dropBusyWait();
            {
                QSqlQuery probe(d->database);
                if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
                    cause = probe.lastError().text();
                    rc = d->failureCode(probe.lastError());
                }
            }
            if (std::exchange(d->damaged, false)) {
                // The new file's open has said how it went.
                if (setAsideAndReopen(cause))
                    return;
                // Still damaged: waiting does not mend it.
                rc = SqlStorage::Damaged;
            } else if (rc != 0 && StoreFailure::ofCode(rc) == StoreFailure::Cause::Other) {
                // An SQL error type: no cause of its own.
                rc = SqlStorage::Failed;
            }
            if (rc != 0)
                d->database.close();
        }
    }
    d->openResult.store(rc, std::memory_order_release);
    if (rc == 0) {
        if (StoreOpenLog::opened(d->path))
            qCInfo(lcSqlStorage).noquote() << QStringLiteral("Store %1 opened its file %2").arg(d->name, d->path);
    } else if (StoreOpenLog::failed(d->path, cause) && openLines.admit("store closed", lcSqlStorage())) {
        qCWarning(lcSqlStorage).noquote()
            << (StorageProvider::mayHeal(rc)
                    ? QStringLiteral("Cannot open database %1: %2 (%3); it is tried again")
                    : QStringLiteral("Cannot open database %1: %2 (%3). Waiting does not mend this: every request is "
                                     "refused until the file is mended, and each tries it once more"))
                   .arg(d->path, cause, StorageProvider::healingCause(rc));
    }
}

bool SqlStorageWorker::setAsideAndReopen(const QString &why)
{
    closeDatabase();
    QString error;
    const QString keptAs = StoreFailure::setAside(
        d->path, {d->path + QStringLiteral("-journal"), d->path + QStringLiteral("-wal"), d->path + QStringLiteral("-shm")},
        &error);
    if (keptAs.isEmpty()) {
        qCCritical(lcSqlStorage).noquote()
            << QStringLiteral("Database %1 is damaged (%2) and cannot be set aside: %3; it is tried again")
                   .arg(d->path, why, error);
        return false;
    }
    qCCritical(lcSqlStorage).noquote()
        << QStringLiteral("Database %1 is damaged (%2). It is set aside as %3, kept as it is, and store %4 starts "
                          "anew on an empty file with the same tables: the rows it held are lost to the connector "
                          "unless the file is brought back (stop the connector, put it back in place of %1).")
               .arg(d->path, why, keptAs, d->name);
    if (setAsideFlag)
        setAsideFlag->fetch_add(1, std::memory_order_acq_rel);
    open();
    if (!d->database.isOpen())
        return true; // the new file waits like any that does not open
    // The new file gets every table and index the old one was asked for,
    // before any other statement (see applySchema()).
    for (SqlStorageWorkerPrivate::SchemaEntry &entry : d->schema) {
        if (entry.applied) {
            entry.applied = false;
            ++d->schemaPending;
        }
    }
    return true;
}

void SqlStorageWorker::rememberSchema(const QVariantMap &request)
{
    // The same request twice is kept once.
    constexpr qsizetype kSchemaKept = 256;
    if (d->schema.size() < kSchemaKept
        && std::none_of(d->schema.cbegin(), d->schema.cend(),
                        [&request](const SqlStorageWorkerPrivate::SchemaEntry &entry) { return entry.request == request; })) {
        d->schema.append({request, false});
        ++d->schemaPending;
    }
}

int SqlStorageWorker::applySchema(const QVariantMap *current)
{
    int currentFailure = 0;
    for (SqlStorageWorkerPrivate::SchemaEntry &entry : d->schema) {
        if (d->schemaPending == 0)
            break;
        if (entry.applied)
            continue;
        const bool index = SqlRequest::text(entry.request, QStringLiteral("statement")) == QLatin1String("index");
        const QString table = entry.request.value(QStringLiteral("table")).toString();
        bool done = !index && tableExists(d->database, table);
        QSqlQuery query(d->database);
        if (!done)
            done = run(query, index ? SqlRequest::index(entry.request) : SqlRequest::create(entry.request));
        if (!done) {
            const int code = d->failureCode(query.lastError());
            // Tried again by every request while the disk is full.
            if (openLines.admit("schema", lcSqlStorage()))
                qCWarning(lcSqlStorage).noquote() << QStringLiteral("Store %1 could not make %2 of table %3: code %4, %5")
                                                     .arg(d->name, index ? QStringLiteral("an index") : QStringLiteral("the definition"),
                                                          table.left(64))
                                                     .arg(code)
                                                     .arg(query.lastError().text());
            // Until a table can be made, no statement runs: an insert into
            // a table that is missing for want of room would be refused for
            // good.
            if (StorageProvider::mayHeal(code))
                return code;
            if (current && entry.request == *current)
                currentFailure = code;
        }
        entry.applied = true;
        --d->schemaPending;
    }
    return currentFailure;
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

template <typename Run>
void SqlStorageWorker::runMending(StorageReply &reply, Run run)
{
    d->damaged = false;
    auto first = std::make_shared<BlockingAnswer>();
    StorageReply held(first);
    run(held);
    if (std::exchange(d->damaged, false) && setAsideAndReopen(QStringLiteral("a statement found it corrupt"))) {
        run(reply);
        d->damaged = false;
        return;
    }
    if (first->failed)
        reply.error(first->code);
    else if (first->result.isValid())
        reply.result(first->result);
}

void SqlStorageWorker::write(const QVariant &value, StorageReply &reply, bool rowByRow)
{
    runMending(reply, [this, &value, rowByRow](StorageReply &answer) { writeOnce(value, answer, rowByRow); });
}

void SqlStorageWorker::read(const QVariant &value, StorageReply &reply)
{
    runMending(reply, [this, &value](StorageReply &answer) { readOnce(value, answer); });
}

void SqlStorageWorker::read(const QVariant &value, StorageReply &reply, QDeadlineTimer deadline, int lockWaitMs)
{
    // Counted from now: the request may have waited behind others.
    d->setBusyWait(deadline.isForever() ? lockWaitMs : int(qMin<qint64>(lockWaitMs, deadline.remainingTime())));
    read(value, reply);
    d->setBusyWait(kBusyWaitMs);
}

void SqlStorageWorker::writeOnce(const QVariant &value, StorageReply &reply, bool rowByRow)
{
    if (value.metaType().id() != QMetaType::QVariantMap)
        return;
    const QVariantMap request = value.toMap();
    const QVariant statementEntry = request.value(QStringLiteral("statement"));
    if (!statementEntry.isValid() || !statementEntry.canConvert<QString>())
        return;
    const QString kind = statementEntry.toString();
    // A table asked for while the file does not open is made once it does.
    if ((kind == QLatin1String("create") && !SqlRequest::create(request).refused())
        || (kind == QLatin1String("index") && !SqlRequest::index(request).refused()))
        rememberSchema(request);
    if (!isOpen(reply))
        return;
    if (kind == QLatin1String("insert")
        && request.value(SqlRequest::text(request, QStringLiteral("table"))).metaType().id() == QMetaType::QVariantList) {
        if (const int code = applySchema(nullptr); code != 0)
            return reply.error(code);
        const SqlStorage::RowsAnswer answer = insertRows(d, request);
        if (rowByRow)
            return reply.result(QVariant::fromValue(answer));
        if (!answer.whole())
            return reply.error(answer.then);
        if (request.value(QStringLiteral("answer")).toBool())
            reply.error(SqlStorage::Inserted);
        return;
    }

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
    if (kind == QLatin1String("create") || kind == QLatin1String("index")) {
        // Every start after the first finds its tables in place: the caller
        // hears of it as before, the log does not.
        const bool existed =
            kind == QLatin1String("create") && tableExists(d->database, request.value(QStringLiteral("table")).toString());
        if (const int code = applySchema(&request); code != 0)
            return reply.error(code);
        if (existed)
            reply.error(int(QSqlError::StatementError));
        return;
    }
    if (const int code = applySchema(nullptr); code != 0)
        return reply.error(code);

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
        // Only causes that go away are told apart: a caller waits them out.
        if (!done) {
            const int code = d->failureCode(query.lastError());
            return reply.error(StorageProvider::mayHeal(code) ? code : SqlStorage::Refused);
        }
        return reply.error(query.numRowsAffected() > 0 ? SqlStorage::Updated : SqlStorage::Refused);
    }
    if (!done)
        reply.error(d->failureCode(query.lastError()));
}

void SqlStorageWorker::readOnce(const QVariant &value, StorageReply &reply)
{
    const SqlRequest::Statement statement = SqlRequest::select(value.toMap());
    if (refused(statement, d->name, reply))
        return;
    if (!isOpen(reply))
        return;
    if (const int code = applySchema(nullptr); code != 0)
        return reply.error(code);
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
        // A page that does not hold together shows only as the walk ends.
        if (query.lastError().isValid())
            return reply.error(d->failureCode(query.lastError(), true));
    } else {
        // Rows not read are unknown, not absent: the caller hears why.
        return reply.error(d->failureCode(query.lastError(), true));
    }
    reply.result(QVariant(rows));
}

SqlStoragePrivate::SqlStoragePrivate(const QString &name)
    : StorageProviderPrivate(name),
      worker(new SqlStorageWorker(name, &setAside)),
      host(this, worker, QStringLiteral("Sql Storage %1").arg(name))
{
    connect(host.thread(), &QThread::started, worker, &SqlStorageWorker::start);
}

SqlStoragePrivate::~SqlStoragePrivate()
{
    worker->stopping();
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

void SqlStorage::stopping()
{
    d()->worker->stopping();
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

bool SqlStorage::RowsAnswer::whole() const
{
    return then == Inserted && std::all_of(codes.cbegin(), codes.cend(), [](int code) { return code == Inserted; });
}

void SqlStorage::insertRows(const QVariantMap &request, QObject *context, RowsCallback answered)
{
    SqlStorageWorker *worker = d()->worker;
    StorageResultCallback onRows;
    StorageErrorCallback onFailure;
    if (answered) {
        const qsizetype rows = request.value(SqlRequest::text(request, QStringLiteral("table"))).toList().size();
        onRows = [answered](const QVariant &answer) { answered(answer.value<RowsAnswer>()); };
        onFailure = [answered, rows](const int &code) { answered(RowsAnswer{QList<int>(rows, code), code}); };
    }
    d()->host.post(context, std::move(onRows), std::move(onFailure),
                   [worker, request](StorageReply &reply) { worker->write(request, reply, true); });
}

SqlStorage::RowsAnswer SqlStorage::insertRowsNow(const QVariantMap &request)
{
    SqlStorageWorker *worker = d()->worker;
    const qsizetype rows = request.value(SqlRequest::text(request, QStringLiteral("table"))).toList().size();
    int code = Refused;
    const QVariant answer = d()->host.runBlocking([&code](const int &failure) { code = failure; },
                                                  [worker, request](StorageReply &reply) {
                                                      worker->write(request, reply, true);
                                                  });
    if (answer.metaType() == QMetaType::fromType<RowsAnswer>())
        return answer.value<RowsAnswer>();
    return RowsAnswer{QList<int>(rows, code), code};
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

QVariant SqlStorage::readWithin(const QVariantMap &request, QDeadlineTimer deadline, int lockWaitMs,
                                StorageErrorCallback errorCallback) const
{
    SqlStorageWorker *worker = d()->worker;
    return d()->host.runBlocking(
        errorCallback,
        [worker, request, deadline, lockWaitMs](StorageReply &reply) {
            worker->read(request, reply, deadline, lockWaitMs);
        },
        deadline);
}
