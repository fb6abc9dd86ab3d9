// One collect round of 200 devices, each with changed values and 20
// messages, written anonymously to the cloud simulator on 127.0.0.1.
// Reports the round's time, the request bytes per device and the process
// CPU time (the in-process simulator included).
#include "cloudsimulator.h"
#include "legacycloudmanager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkProxy>

#include <benchmark/benchmark.h>

namespace {

// Both counts are fixed per round: 200 devices of 20 messages give 4000 messages in each round.
// kDevices also sets the number of signals a round waits for and the divisor of the byte counter.
constexpr int kDevices = 200;
constexpr int kMessages = 20;

// Every setting and message is derived from time, so a call with a later time yields changed
// content for the same device. With time 1700000000001, value3 becomes "1700000000004". Message
// ids and codes stay the same between rounds, while tAdd and modifierTimestamp move along.
DeviceRead readOf(int device, qint64 time)
{
    QVariantMap values;
    for (int i = 0; i < 10; ++i)
        values.insert(QStringLiteral("value%1").arg(i),
                      QVariantMap{{QStringLiteral("value"), QString::number(time + i)}, {QStringLiteral("ts-mod-value"), time}});
    QVariantList rows;
    for (int i = 0; i < kMessages; ++i)
        rows << QVariantMap{{QStringLiteral("message"),
                             QVariantMap{{QStringLiteral("id"), i}, {QStringLiteral("level"), QStringLiteral("warning")},
                                         {QStringLiteral("msg"), QStringLiteral("Water pressure low")},
                                         {QStringLiteral("code"), 4000 + i}, {QStringLiteral("tAdd"), time - i},
                                         {QStringLiteral("modifierTimestamp"), time}}}};
    const QVariantMap children{
        {QStringLiteral("settings"), QVariantMap{{QStringLiteral("children"), values}}},
        {QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), rows}}}};
    return DeviceRead({QStringLiteral("SN-%1").arg(device), QStringLiteral("REF-7"), QStringLiteral("Autoclave")},
                      QDateTime::fromMSecsSinceEpoch(time, Qt::UTC),
                      {{QString(), QVariantMap{{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("children"), children}}}}}});
}

void BM_CollectRound(benchmark::State &state)
{
    CloudSimulator cloud;
    cloud.setValidation(false);
    cloud.listen();
    cloud.exportEnvironment();
    // The reply is built from the request alone. The second word of the query, cut at its first
    // parenthesis, names the operation: "mutation writeThing($sn: String)" gives "writeThing". The
    // reply repeats sn and ts_mod_latest under that name.
    cloud.graphQlHandler = [](const CloudSimulator::GraphQLRequest &request, int *) {
        const QString operation = request.query.section(QLatin1Char(' '), 1, 1).section(QLatin1Char('('), 0, 0);
        return QVariantMap{{QStringLiteral("data"),
                            QVariantMap{{operation, QVariantMap{{QStringLiteral("sn"), request.variables.value(QStringLiteral("sn"))},
                                                                {QStringLiteral("ts_mod_latest"), request.variables.value(QStringLiteral("ts_mod_latest"))}}}}}};
    };
    LegacyCloudManager manager(nullptr, QStringLiteral("ZorvexConnector:2025.04.0.883"), nullptr, {600000, 0});
    bool ready = false;
    // Connected before start(), so the signal cannot be missed.
    QObject::connect(&manager, &CloudManager::initalized, [&] { ready = true; });
    manager.start();
    QDeadlineTimer start(10000);
    while (!ready && !start.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (!ready) {
        state.SkipWithError("cloud manager did not start");
        return;
    }
    int written = 0;
    QObject::connect(&manager, &LegacyCloudManager::writtenUnregisteredDevice, [&] { ++written; });

    qint64 time = 1700000000000;
    qint64 bytes = 0;
    for (auto _ : state) {
        written = 0;
        // Emptied each round, so the byte sum below counts a request once only, and the list holds
        // just the last round's requests after the loop.
        cloud.graphQlRequests.clear();
        // One millisecond more is enough to change all the values against the previous round.
        ++time;
        for (int device = 0; device < kDevices; ++device)
            manager.writeDeviceRead(readOf(device, time), manager.signInGeneration());
        QDeadlineTimer deadline(60000);
        // A round counts as complete after two signals per device, 400 in all. Lowering this
        // number would end the timing while writes are still under way.
        while (written < 2 * kDevices && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (written < 2 * kDevices) {
            state.SkipWithError("round did not complete");
            return;
        }
        for (const auto &request : std::as_const(cloud.graphQlRequests))
            bytes += request.body.size();
    }
    // The sum covers all rounds, so it is divided by both counts: 5 rounds of 200 devices make the
    // divisor 1000. Only bodies are counted, not headers.
    state.counters["request_bytes_per_device"] =
        benchmark::Counter(double(bytes) / double(kDevices) / double(state.iterations()));
    // Taken from the last round alone, not averaged.
    state.counters["requests_per_round"] = double(cloud.graphQlRequests.size());
}
BENCHMARK(BM_CollectRound)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Keeps a proxy configured on the system out of the path to the loopback simulator.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
