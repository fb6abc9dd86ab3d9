// What one row costs a device's table with room, and while the store
// refuses every insert as a full disk does: frames that each bring a new
// message (a message table capped at 500 rows, as frames' tables are), and
// reports (one row each, no cap). Each row is answered before the next comes,
// as at 20 frames a second, and a run adds 2,000 rows, so that up to 500 wait.
// The time counts the store's own thread too (process CPU time);
// "refused_rows" is how many rows, in all, the store was asked to insert and
// refused in a run.
#include "benchconfiguration.h"
#include "benchmain.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "tabledevicedata.h"
#include "tablerowcap.h"
#include "unstoredrows.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

namespace {

constexpr int RowsPerRun = 2000;

std::atomic<qint64> refusedRows{0};
QtMessageHandler previousHandler = nullptr;

// Counts the rows of the inserts the store refused; the lines of waits and
// refusals are not shown.
void countRefusals(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    static const QRegularExpression insert(QStringLiteral("^Failed to insert \\d+ of (\\d+) rows"));
    const QRegularExpressionMatch match = insert.match(text);
    if (match.hasMatch())
        refusedRows += match.captured(1).toLongLong();
    if (type == QtWarningMsg || type == QtInfoMsg || type == QtDebugMsg)
        return;
    previousHandler(type, context, text);
}

// Lives until main() ends: its thread must stop while Qt is still up.
std::unique_ptr<StorageProvider> sqlStoreInstance;

StorageProvider &sqlStore()
{
    if (!sqlStoreInstance) {
        sqlStoreInstance.reset(StorageProvider::createStorageProvider(Types::Sql, QStringLiteral("bench-rows")));
        QEventLoop loop;
        QObject::connect(sqlStoreInstance.get(), &StorageProvider::initialized, &loop, &QEventLoop::quit);
        sqlStoreInstance->start();
        loop.exec();
    }
    return *sqlStoreInstance;
}

// Lets the store's answers to every request so far reach the table.
void settle()
{
    sqlStore().readSync(QString(), {},
                        QVariantMap{{QStringLiteral("statement"), QStringLiteral("select")},
                                    {QStringLiteral("table"), QStringLiteral("sqlite_master")},
                                    {QStringLiteral("limit"), 1}});
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

// From now on the table refuses every insert as a full disk does.
bool refuseInserts(const QString &table)
{
    bool done = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-refusal"));
        db.setDatabaseName(SystemHelper::configurationBasePath() + QStringLiteral("/bench-rows.db"));
        if (db.open()) {
            QSqlQuery query(db);
            done = query.exec(QStringLiteral("CREATE TRIGGER %1Full BEFORE INSERT ON %1 "
                                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;")
                                  .arg(table));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-refusal"));
    return done;
}

void tableRows(benchmark::State &state)
{
    const bool reports = state.range(0) == 1;
    const bool full = state.range(1) == 1;
    static int runs = 0;
    const QString name = QStringLiteral("%1%2n%3").arg(reports ? "reports" : "messages", full ? "Full" : "Room").arg(++runs);
    const StoragesList stores{{Types::Sql, &sqlStore()}};
    std::unique_ptr<TableDeviceData> table;
    if (reports) {
        table = std::make_unique<ReportDeviceData>(QVariantMap{{name, QVariantMap()}}, nullptr, stores);
    } else {
        const QVariantList headers{"code", "msg", "id", "tAdd", "tConf", "tRem"};
        table = std::make_unique<MessageDeviceData>(
            QVariantMap{{name, QVariantMap{{QStringLiteral("properties"), QVariantMap{{QStringLiteral("headers"), headers}}}}}},
            nullptr, stores);
    }
    settle();
    if (full && !refuseInserts(name)) {
        state.SkipWithError("cannot make the table refuse inserts");
        return;
    }
    refusedRows = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        if (reports) {
            table->writeValue(QVariantMap{{QStringLiteral("id"), rows}, {QStringLiteral("reportData"), QStringLiteral("{}")}});
        } else {
            const TableRowCap::Scope frame(UnstoredRows::DefaultMaxRows);
            table->writeValue(QVariantList{QVariantMap{{QStringLiteral("code"), QStringLiteral("1")},
                                                       {QStringLiteral("msg"), QStringLiteral("m%1").arg(rows)}}});
        }
        ++rows;
        settle();
    }
    state.SetItemsProcessed(rows);
    state.counters["refused_rows"] = double(refusedRows.load());
    table.reset();
    settle();
}

BENCHMARK(tableRows)
    ->ArgNames({"reports", "full"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(RowsPerRun)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchConfiguration configuration;
    previousHandler = qInstallMessageHandler(countRefusals);
    // As the connector's defaults: the first pause 1 s, the longest a minute.
    UnstoredRows::setRetryPauses(1000, 60000);
    const int result = runBenchmarks(&argc, argv);
    sqlStoreInstance.reset();
    return result;
}
