// The waiting transaction outcomes, 1000 and 10000 of them queued and then
// delivered one at a time, against a real "auth" key/value store file:
//   BM_OutcomeStore             the outcome store alone: each outcome queued
//                               in an event of its own, each delivery's
//                               removal committed before the next one;
//   BM_OutcomeQueueThroughCloud the cloud bridge with the cloud simulator on
//                               127.0.0.1, which answers 503 while the
//                               outcomes come and is back afterwards.
// Counters per outcome, queueing and delivery together: the bytes the
// store's thread wrote to its file and the CPU time of the process (the
// in-process simulator included in the second). They stay flat from 1000 to
// 10000 outcomes.
#include "benchconfiguration.h"
#include "cloudsimulator.h"
#include "legacycloudmanager.h"
#include "procstatus.h"
#include "storageprovider.h"
#include "transactionoutcomestore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>

namespace {

const QString kStoreThread = QStringLiteral("Storage auth");
const QString kVerifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Events until done() or the deadline; false on the deadline. Sleeps while
// there is nothing to do, so the CPU time is the work's only.
template <typename Done>
bool waitFor(Done done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A fresh file each time: one benchmark's leftovers (the free pages of a
// drained queue) do not weigh on the next.
std::unique_ptr<StorageProvider> startedAuthStore()
{
    for (const QString &file : StorageProvider::filesOf(Types::Unqlite, QStringLiteral("auth")))
        QFile::remove(file);
    std::unique_ptr<StorageProvider> store(StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("auth")));
    bool ready = false;
    QObject::connect(store.get(), &StorageProvider::initialized, [&ready] { ready = true; });
    store->start();
    waitFor([&ready] { return ready; }, 10000);
    return store;
}

// The store's writes and the CPU time between two points.
struct Cost
{
    long long bytes = 0;
    double cpu = 0;
    long long bytesAtStart = 0;
    double cpuAtStart = 0;
    void start()
    {
        bytesAtStart = threadIoField(kStoreThread, "wchar");
        cpuAtStart = processCpuSeconds();
    }
    void stop()
    {
        bytes += threadIoField(kStoreThread, "wchar") - bytesAtStart;
        cpu += processCpuSeconds() - cpuAtStart;
    }
    void report(benchmark::State &state, int outcomes) const
    {
        const double per = double(outcomes) * double(state.iterations());
        state.counters["store_bytes_per_outcome"] = benchmark::Counter(double(bytes) / per);
        state.counters["cpu_us_per_outcome"] = benchmark::Counter(cpu * 1e6 / per);
    }
};

void BM_OutcomeStore(benchmark::State &state)
{
    const int count = int(state.range(0));
    const std::unique_ptr<StorageProvider> storage = startedAuthStore();
    if (threadIoField(kStoreThread, "wchar") < 0) {
        state.SkipWithError("the store's thread is not found");
        return;
    }
    Cost cost;
    for (auto _ : state) {
        TransactionOutcomeStore store(storage.get());
        store.load();
        if (!waitFor([&store] { return store.isLoaded(); }, 10000)) {
            state.SkipWithError("stored outcomes were not read");
            return;
        }
        cost.start();
        for (int i = 0; i < count; ++i) {
            TransactionOutcome outcome;
            outcome.cloudId = QStringLiteral("thing-%1").arg(i % 50);
            outcome.transactionId = QStringLiteral("0f6c3a52-%1-4bd0-9a8e-3c1d2b7e9f10").arg(i, 4, 16, QLatin1Char('0'));
            outcome.state = QStringLiteral("SEND_TO_DEVICE_OK");
            outcome.tsmod = QString::number(1700000000000 + i);
            store.append(outcome);
            // Its record goes in a transaction of its own.
            QCoreApplication::processEvents();
        }
        while (store.size() > 0) {
            store.remove(store.outcomes().constFirst().sequence);
            if (!waitFor([&store] { return !store.removalPending(); }, 30000)) {
                state.SkipWithError("a removal was not committed");
                return;
            }
        }
        storage->readSync(QStringLiteral("settled"));
        cost.stop();
    }
    cost.report(state, count);
}
BENCHMARK(BM_OutcomeStore)->Arg(1000)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_OutcomeQueueThroughCloud(benchmark::State &state)
{
    const int count = int(state.range(0));
    // One failed attempt, then the queue waits until the cloud is back.
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY", "600000");
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY_MAX", "600000");
    CloudSimulator cloud;
    cloud.setValidation(false);
    cloud.listen();
    cloud.exportEnvironment();
    bool outage = false;
    cloud.graphQlHandler = [&outage](const CloudSimulator::GraphQLRequest &request, int *status) -> QVariantMap {
        if (!request.query.startsWith(QLatin1String("mutation transactionUpdate")))
            return {{QStringLiteral("data"), QVariantMap()}};
        if (outage) {
            *status = 503;
            return {{QStringLiteral("message"), QStringLiteral("Service Unavailable")}};
        }
        QVariantMap record = request.variables;
        record.insert(QStringLiteral("transaction_id"), request.variables.value(QStringLiteral("transactionid")));
        return {{QStringLiteral("data"), QVariantMap{{QStringLiteral("configurationChange"), record}}}};
    };
    const std::unique_ptr<StorageProvider> storage = startedAuthStore();
    LegacyCloudManager manager(nullptr, QStringLiteral("ZorvexConnector:2025.04.0.883"), storage.get(), {600000, 0});
    bool initialized = false;
    QObject::connect(&manager, &CloudManager::initalized, [&initialized] { initialized = true; });
    manager.start();
    bool established = false;
    QObject::connect(&manager, &CloudManager::establishedConnection, [&established] { established = true; });
    cloud.issueCode(QStringLiteral("code-bench"), CloudSimulator::challengeFor(kVerifier), kRedirect);
    if (waitFor([&initialized] { return initialized; }, 10000))
        manager.exchangeAuthorizationCode(kVerifier, QStringLiteral("code-bench"), kRedirect);
    if (!waitFor([&established] { return established; }, 10000) || threadIoField(kStoreThread, "wchar") < 0) {
        state.SkipWithError("no signed-in cloud bridge");
        return;
    }
    Cost cost;
    for (auto _ : state) {
        outage = true;
        cost.start();
        for (int i = 0; i < count; ++i) {
            manager.transactionUpdate(QStringLiteral("thing-%1").arg(i % 50),
                                      QStringLiteral("0f6c3a52-%1-4bd0-9a8e-3c1d2b7e9f10").arg(i, 4, 16, QLatin1Char('0')),
                                      QStringLiteral("SEND_TO_DEVICE_OK"));
            QCoreApplication::processEvents();
        }
        // Back: what waited goes at once.
        outage = false;
        manager.connected();
        if (!waitFor([&manager] { return manager.pendingTransactionUpdates() == 0; }, 3600000)) {
            state.SkipWithError("the outcomes were not delivered");
            return;
        }
        QCoreApplication::processEvents();
        storage->readSync(QStringLiteral("settled"));
        cost.stop();
    }
    cost.report(state, count);
}
BENCHMARK(BM_OutcomeQueueThroughCloud)->Arg(1000)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    const BenchConfiguration configuration;
    QCoreApplication app(argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // A line per request and answer would be most of what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
