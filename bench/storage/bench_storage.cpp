// The stores against their engines used directly, in the same run:
//   key/value store: committed write, read (many in flight), readSync vs LMDB;
//   SQL store: insert and select vs QSqlDatabase on the same thread.
// At the end the ratios store/engine are printed, in every reporting mode
// (with repetitions from the medians).
#include "benchconfiguration.h"
#include "storageprovider.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// The benchmarks pick keys as n % KeyCount, so reads hit keys that the setup wrote, and writes
// replace existing values instead of growing the database.
constexpr int KeyCount = 256;
constexpr int InFlight = 64;    // async reads posted before waiting
constexpr int DrainEvery = 16;  // writes posted before waiting for them
const QByteArray Value = QByteArray(600, 'v'); // about one stored device tree node

// Pads the number to eight digits so that the keys have equal length: keyOf(7) is
// "value-{00000007}", 16 bytes.
QString keyOf(int n)
{
    return QStringLiteral("value-{%1}").arg(n, 8, 10, QLatin1Char('0'));
}

// Blocks until the store reports that it is initialized. The signal is connected before start() so
// that it cannot be missed, and it must be delivered while exec() runs: a quit() that comes before
// exec() has no effect, and the wait would not end. The caller owns the store.
std::unique_ptr<StorageProvider> startedStore(Types::StorageProviderType type, const QString &name)
{
    std::unique_ptr<StorageProvider> store(StorageProvider::createStorageProvider(type, name));
    QEventLoop loop;
    QObject::connect(store.get(), &StorageProvider::initialized, &loop, &QEventLoop::quit);
    store->start();
    loop.exec();
    return store;
}

// ---- key/value: UnqliteStorage ---------------------------------------------

// Stores live until main() ends, not until static destruction: their
// threads must be stopped while Qt is still up.
std::unique_ptr<StorageProvider> kvStoreInstance;
std::unique_ptr<StorageProvider> sqlStoreInstance;

// Creates and fills the store on the first call and returns the same one afterwards. The library
// may call a benchmark function several times to find its iteration count, so the fixture has to
// outlive a single call. Callers fetch it before their timed loop, which keeps the setup out of
// the measurement.
StorageProvider &kvStore()
{
    std::unique_ptr<StorageProvider> &store = kvStoreInstance;
    if (!store) store = [] {
        auto s = startedStore(Types::Unqlite, QStringLiteral("bench-kv"));
        for (int n = 0; n < KeyCount; ++n)
            s->write(keyOf(n), Value, nullptr, {});
        // The writes above are only posted. This read is used as a barrier: the benchmarks rely on
        // it being answered after the writes posted before it.
        s->readSync(keyOf(0));
        return s;
    }();
    return *store;
}

// Times posted writes together with the waits for them, so the result stands for completed work
// and not just for the cost of posting.
void KvStore_Write(benchmark::State &state)
{
    StorageProvider &store = kvStore();
    int n = 0;
    for (auto _ : state) {
        store.write(keyOf(n % KeyCount), Value, nullptr, {});
        // n is advanced here, so the first wait follows the 16th write (key 15), the next one the
        // 32nd.
        if (++n % DrainEvery == 0)
            benchmark::DoNotOptimize(store.readSync(keyOf(0)));
    }
    // Waits for the rest outside the timed loop: 20 iterations would leave 4 writes posted, which
    // would otherwise run into the next benchmark.
    store.readSync(keyOf(0));
}

// One iteration is a batch: it posts InFlight reads, then runs an event loop until the last
// callback has quit it.
void KvStore_Read(benchmark::State &state)
{
    StorageProvider &store = kvStore();
    QObject context;
    int n = 0;
    for (auto _ : state) {
        // The count is a plain int, and the callbacks hold references to it and to the loop. They
        // must therefore run on this thread and all be done before the iteration ends; leaving
        // exec() only at zero ensures the latter.
        int pending = InFlight;
        QEventLoop loop;
        for (int i = 0; i < InFlight; ++i)
            store.read(keyOf(n++ % KeyCount), &context, [&pending, &loop](const QVariant &v) {
                benchmark::DoNotOptimize(v);
                if (--pending == 0)
                    loop.quit();
            }, {});
        loop.exec();
    }
    // The reported time covers a whole batch of 64 reads; the item count makes the table show
    // reads per second as well. Lmdb_Read uses the same batch, so the two times can be divided
    // directly.
    state.SetItemsProcessed(state.iterations() * InFlight);
}

// One blocking read per iteration, so unlike KvStore_Read the full round trip is paid for every
// value.
void KvStore_ReadSync(benchmark::State &state)
{
    StorageProvider &store = kvStore();
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.readSync(keyOf(n++ % KeyCount)));
}

// ---- key/value: LMDB directly ----------------------------------------------

struct Lmdb
{
    MDB_env *env = nullptr;
    // Stays valid for later transactions once the transaction that opened it has committed.
    MDB_dbi dbi = 0;
    Lmdb()
    {
        const QByteArray path = (SystemHelper::configurationBasePath() + QStringLiteral("/bench-lmdb.db")).toLocal8Bit();
        mdb_env_create(&env);
        // The upper limit of the database size, 4 * 2^30 bytes = 4 GiB, set before the environment
        // is opened. The cast comes first because the shift would overflow a 32-bit int.
        mdb_env_set_mapsize(env, size_t(4) << 30);
        // MDB_NOSUBDIR makes the path name the data file itself instead of a directory. MDB_NOTLS
        // ties a reader slot to its transaction instead of to the thread.
        mdb_env_open(env, path.constData(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
        MDB_txn *txn = nullptr;
        mdb_txn_begin(env, nullptr, 0, &txn);
        // A null name opens the unnamed main database, which needs no mdb_env_set_maxdbs().
        mdb_dbi_open(txn, nullptr, 0, &dbi);
        // Must come before the put() calls: they use dbi in transactions of their own, and LMDB
        // allows one write transaction at a time.
        mdb_txn_commit(txn);
        for (int n = 0; n < KeyCount; ++n)
            put(n);
    }
    // One write transaction per value. The environment is opened without MDB_NOSYNC, so the commit
    // includes the flush to disk.
    void put(int n)
    {
        const QByteArray key = keyOf(n).toUtf8();
        MDB_txn *txn = nullptr;
        mdb_txn_begin(env, nullptr, 0, &txn);
        // MDB_val only points at the bytes, so key has to live until the call is done. The
        // const_cast is there because mv_data is not const; mdb_put() just reads from it.
        MDB_val k{size_t(key.size()), const_cast<char *>(key.constData())};
        MDB_val v{size_t(Value.size()), const_cast<char *>(Value.constData())};
        mdb_put(txn, dbi, &k, &v, 0);
        mdb_txn_commit(txn);
    }
    // Returns a copy of the stored value, or an empty array when the key is not found.
    QByteArray get(int n)
    {
        const QByteArray key = keyOf(n).toUtf8();
        MDB_txn *txn = nullptr;
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
        MDB_val k{size_t(key.size()), const_cast<char *>(key.constData())};
        MDB_val v{0, nullptr};
        QByteArray value;
        // v points into the memory map and is valid only while the transaction is open, so the
        // bytes are copied before it ends.
        if (mdb_get(txn, dbi, &k, &v) == MDB_SUCCESS)
            value = QByteArray(static_cast<const char *>(v.mv_data), qsizetype(v.mv_size));
        // The normal end of a read-only transaction: there is nothing to commit, and the reader
        // slot is released.
        mdb_txn_abort(txn);
        return value;
    }
};

// Opened and filled on the first call. A function static is enough here, as Lmdb has no thread to
// stop before main() ends.
Lmdb &lmdb()
{
    static Lmdb instance;
    return instance;
}

// The same mix as KvStore_Write, one read after every 16 writes. put() returns after its commit,
// so nothing is left to wait for after the loop.
void Lmdb_Write(benchmark::State &state)
{
    Lmdb &db = lmdb();
    int n = 0;
    for (auto _ : state) {
        db.put(n % KeyCount);
        if (++n % DrainEvery == 0)
            benchmark::DoNotOptimize(db.get(0));
    }
}

void Lmdb_Read(benchmark::State &state)
{
    Lmdb &db = lmdb();
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < InFlight; ++i)
            benchmark::DoNotOptimize(db.get(n++ % KeyCount));
    }
    state.SetItemsProcessed(state.iterations() * InFlight);
}

void Lmdb_ReadSync(benchmark::State &state)
{
    Lmdb &db = lmdb();
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.get(n++ % KeyCount));
}

// ---- SQL: SqlStorage and QSqlDatabase ---------------------------------------
// Both sides hold the same rows in tables of the same layout and indexes, on
// SQLite's default durability, and run the same statements: inserts go to a
// table of their own, so the selected table stays as built and both selects
// return the same ten rows.

const QString SelectTable = QStringLiteral("messages");
const QString InsertTable = QStringLiteral("inserted");
constexpr int SelectRows = 100;
constexpr int SelectedRows = 10;
// Shared by both insert benchmarks and kept across their repeated calls. insertTimestamp is the
// primary key, so starting again from a fixed number would make the inserts collide.
qint64 nextInsertTimestamp = 1000000;

// t serves as both timestamps, as the text in tAdd and, padded to twelve digits, as the end of the
// id: 91 gives "...-000000000091". directInsert() depends on exactly these keys.
QVariantMap messageRow(qint64 t)
{
    return {{QStringLiteral("code"), QStringLiteral("0x21")}, {QStringLiteral("level"), QStringLiteral("warning")},
            {QStringLiteral("msg"), QStringLiteral("Water filter needs changing")},
            {QStringLiteral("id"), QStringLiteral("3f2b8c1e-1d4a-4a57-9e77-%1").arg(t, 12, 10, QLatin1Char('0'))},
            {QStringLiteral("tAdd"), QString::number(t)}, {QStringLiteral("insertTimestamp"), t},
            {QStringLiteral("modifierTimestamp"), t}};
}

// The column descriptions stand under a key that is the table's own name; insertRequest() passes
// its row the same way.
QVariantMap createRequest(const QString &table)
{
    QVariantMap columns;
    for (const char *c : {"code", "level", "msg", "id", "tAdd"})
        columns.insert(QString::fromLatin1(c), QVariantMap{{QStringLiteral("type"), QStringLiteral("TEXT")}});
    columns.insert(QStringLiteral("insertTimestamp"), QVariantMap{{QStringLiteral("type"), QStringLiteral("INTEGER")}, {QStringLiteral("key"), true}});
    columns.insert(QStringLiteral("modifierTimestamp"), QVariantMap{{QStringLiteral("type"), QStringLiteral("INTEGER")}});
    return {{QStringLiteral("statement"), QStringLiteral("create")}, {QStringLiteral("table"), table}, {table, columns}};
}

// Indexes the column that selectRequest() filters on, as directDatabase() does for its tables.
QVariantMap indexRequest(const QString &table)
{
    return {{QStringLiteral("statement"), QStringLiteral("index")}, {QStringLiteral("table"), table},
            {QStringLiteral("columns"), QVariantList{QStringLiteral("modifierTimestamp")}}};
}

QVariantMap insertRequest(const QString &table, qint64 t)
{
    return {{QStringLiteral("statement"), QStringLiteral("insert")}, {QStringLiteral("table"), table}, {table, messageRow(t)}};
}

// The newest rows, as a device read asks for its messages.
QVariantMap selectRequest()
{
    // The bound is 100 - 10 + 1 = 91; with rows 1 to 100 in the table this selects 91 to 100, ten
    // rows.
    return {{QStringLiteral("table"), SelectTable}, {QStringLiteral("object"), QStringLiteral("message")},
            {SelectTable, QStringList{QStringLiteral("*")}},
            {QStringLiteral("where"), QVariantMap{{QStringLiteral("modifierTimestamp"),
                                                   QVariantMap{{QStringLiteral("operator"), QStringLiteral(">=")},
                                                               {QStringLiteral("value"), SelectRows - SelectedRows + 1}}}}}};
}

// Built once like kvStore(). The order counts: a table is created before its index and before its
// rows, and the closing select waits for the posted writes.
StorageProvider &sqlStore()
{
    std::unique_ptr<StorageProvider> &store = sqlStoreInstance;
    if (!store) store = [] {
        auto s = startedStore(Types::Sql, QStringLiteral("bench-sql"));
        for (const QString &table : {SelectTable, InsertTable}) {
            s->write(QString(), createRequest(table), nullptr, {});
            s->write(QString(), indexRequest(table), nullptr, {});
        }
        for (int t = 1; t <= SelectRows; ++t)
            s->write(QString(), insertRequest(SelectTable, t), nullptr, {});
        s->readSync(QString(), {}, selectRequest());
        return s;
    }();
    return *store;
}

void SqlStore_Insert(benchmark::State &state)
{
    StorageProvider &store = sqlStore();
    // Names a table that the setup does not create. Only the wait for the answer matters; the
    // result is not looked at.
    const QVariantMap drain{{QStringLiteral("table"), QStringLiteral("none")}};
    int n = 0;
    for (auto _ : state) {
        store.write(QString(), insertRequest(InsertTable, nextInsertTimestamp++), nullptr, {});
        if (++n % DrainEvery == 0)
            benchmark::DoNotOptimize(store.readSync(QString(), {}, drain));
    }
    store.readSync(QString(), {}, drain);
}

void SqlStore_Select(benchmark::State &state)
{
    StorageProvider &store = sqlStore();
    const QVariantMap request = selectRequest();
    // Checked before timing, so that a failing or empty select is not measured as a fast one. A
    // run skipped with an error is also left out of the ratios.
    if (store.readSync(QString(), {}, request).toList().size() != SelectedRows)
        return state.SkipWithError("the store's select does not return the expected rows");
    for (auto _ : state)
        benchmark::DoNotOptimize(store.readSync(QString(), {}, request));
}

// Prepares the statement anew for each row and runs it without an explicit transaction, so SQLite
// commits every insert by itself.
void directInsert(QSqlDatabase &db, const QString &table, qint64 t)
{
    const QVariantMap row = messageRow(t);
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO \"%1\" (code, id, insertTimestamp, level, modifierTimestamp, msg, tAdd) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?)").arg(table));
    // Values are bound by position. QVariantMap iterates in key order, which is why the statement
    // lists its columns alphabetically; a column added to messageRow() needs its place in that
    // order and one more placeholder.
    for (auto it = row.cbegin(); it != row.cend(); ++it)
        query.addBindValue(it.value());
    query.exec();
}

// Opens the connection under a name of its own and builds the tables on the first call. The
// returned QSqlDatabase is a handle, so copying it out of the lambda keeps the same connection.
QSqlDatabase &directDatabase()
{
    static QSqlDatabase db = [] {
        QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-direct"));
        d.setDatabaseName(SystemHelper::configurationBasePath() + QStringLiteral("/bench-direct.db"));
        d.open();
        for (const QString &table : {SelectTable, InsertTable}) {
            QSqlQuery(d).exec(QStringLiteral("CREATE TABLE \"%1\"(code TEXT, id TEXT, insertTimestamp INTEGER PRIMARY KEY, "
                                             "level TEXT, modifierTimestamp INTEGER, msg TEXT, tAdd TEXT)").arg(table));
            QSqlQuery(d).exec(QStringLiteral("CREATE INDEX \"%1_idx\" ON \"%1\"(modifierTimestamp)").arg(table));
        }
        for (int t = 1; t <= SelectRows; ++t)
            directInsert(d, SelectTable, t);
        return d;
    }();
    return db;
}

void Sqlite_Insert(benchmark::State &state)
{
    QSqlDatabase &db = directDatabase();
    for (auto _ : state)
        directInsert(db, InsertTable, nextInsertTimestamp++);
}

// What the store does for a select: bound parameters, every row as a map
// under its row key.
QVariantList directSelect(QSqlDatabase &db)
{
    QSqlQuery query(db);
    // Has to be set before exec(); the driver then need not keep rows that were already passed.
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT * FROM \"%1\" WHERE modifierTimestamp >= ?").arg(SelectTable));
    query.addBindValue(SelectRows - SelectedRows + 1);
    query.exec();
    QVariantList rows;
    while (query.next()) {
        const QSqlRecord record = query.record();
        QVariantMap row;
        for (int i = 0; i < record.count(); ++i)
            row.insert(record.fieldName(i), record.value(i));
        rows.append(QVariantMap{{QStringLiteral("message"), row}});
    }
    return rows;
}

void Sqlite_Select(benchmark::State &state)
{
    QSqlDatabase &db = directDatabase();
    if (directSelect(db).size() != SelectedRows)
        return state.SkipWithError("the direct select does not return the expected rows");
    for (auto _ : state)
        benchmark::DoNotOptimize(directSelect(db));
}

// Real time is used because the stores work on their own threads, which the CPU time of the
// benchmark's thread would not show.
BENCHMARK(Lmdb_Write)->UseRealTime();
BENCHMARK(KvStore_Write)->UseRealTime();
BENCHMARK(Lmdb_Read)->UseRealTime();
BENCHMARK(KvStore_Read)->UseRealTime();
BENCHMARK(Lmdb_ReadSync)->UseRealTime();
BENCHMARK(KvStore_ReadSync)->UseRealTime();
BENCHMARK(Sqlite_Insert)->UseRealTime();
BENCHMARK(SqlStore_Insert)->UseRealTime();
BENCHMARK(Sqlite_Select)->UseRealTime();
BENCHMARK(SqlStore_Select)->UseRealTime();

// Prints the usual table and then each store's time over its engine's.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Keeps one time per benchmark, under the bare function name. That name lacks suffixes such as
    // "/real_time", so printRatios() can look it up by the name in the code.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            // A single run, or with repetitions the median of them (printed
            // also when only aggregates are reported).
            if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }

    void printRatios() const
    {
        // Store, engine and goal. The goal is only printed, not checked; "-" stands where none is
        // set.
        static const char *const pairs[][3] = {
            {"KvStore_Write", "Lmdb_Write", "1.5"},   {"KvStore_Read", "Lmdb_Read", "3"},
            {"KvStore_ReadSync", "Lmdb_ReadSync", "3"}, {"SqlStore_Insert", "Sqlite_Insert", "-"},
            {"SqlStore_Select", "Sqlite_Select", "-"},
        };
        std::printf("\nstore / engine (real time per operation):\n");
        for (const auto &pair : pairs) {
            const auto store = m_times.find(pair[0]);
            const auto engine = m_times.find(pair[1]);
            // A benchmark that a filter left out, or that failed, has no entry, and its pair is
            // skipped. The last test avoids a division by zero.
            if (store == m_times.end() || engine == m_times.end() || engine->second <= 0)
                continue;
            std::printf("  %-18s / %-14s = %6.2fx  (goal %s)\n", pair[0], pair[1],
                        store->second / engine->second, pair[2]);
        }
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char **argv)
{
    // Comes first because the stores and engines place their files below the base path it sets up.
    // Being declared first it is also destroyed last, after the application object.
    const BenchConfiguration configuration;
    QCoreApplication app(argc, argv);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    std::fflush(stdout);
    benchmark::Shutdown();
    // Destroys the stores while app still exists. A store that no selected benchmark used is null,
    // and reset() then does nothing.
    kvStoreInstance.reset();
    sqlStoreInstance.reset();
    return 0;
}
