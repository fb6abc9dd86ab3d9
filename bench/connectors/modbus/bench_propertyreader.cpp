// What one discovery and one full update cycle cost per property for a device
// of 200 properties, over loopback TCP to the device simulator: discovery costs
// four requests per property plus one iterator read, a cycle one request per
// due property. The counter "per_property" is the wall time per property.
#include "kalvomodbusdevice.h"
#include "propertyreaderharness.h"
#include "simulatorthread.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int PropertyCount = 200;
const QString Serial = QStringLiteral("MB1");

// The three fixed properties count towards PropertyCount, so the loop adds 197 more with ids 4 to
// 200. The mutex property comes on top, which makes 201 entries.
QList<ModbusDeviceSimulator::Property> device()
{
    QList<ModbusDeviceSimulator::Property> list{
        {1, "PCB_SN", "string", "s-r--", 0, Serial},
        {2, "DEV_SN", "string", "s-r--", 0, Serial},
        {3, "version", "uint32", "d-r--", 7, {}},
    };
    const char *metas[] = {"d-rw-", "f-rw-", "s-rw-", "E-r--"};
    // The index picks one of four meta strings in turn. Index 6 gives id 7, name "Prop_006", meta
    // "s-rw-" and the text "text 6"; entries whose meta does not start with 's' get an empty text
    // and carry only the number.
    for (int i = int(list.size()); i < PropertyCount; ++i) {
        const QString meta = QString::fromLatin1(metas[i % 4]);
        list.append({quint16(i + 1), QStringLiteral("Prop_%1").arg(i, 3, 10, QLatin1Char('0')), "value", meta,
                     quint32(i), meta.startsWith('s') ? QStringLiteral("text %1").arg(i) : QString()});
    }
    list.append({KalvoModbusDevice::MutexProperty, KalvoModbusDevice::MutexName, "uint32", "d-rw-", 0, {}});
    return list;
}

// Gives each known property the interval 0, keyed by name, so that none is left out of a cycle for
// not being due.
QVariantMap everyCycle(const QVariantList &properties)
{
    QVariantMap intervals;
    for (const QVariant &p : properties)
        intervals.insert(p.toMap().value("name").toString(), 0);
    return intervalConfig(intervals);
}

SimulatorThread &simulator()
{
    static SimulatorThread sim;
    // The static initializer runs once, so the properties are set before the first caller gets the
    // simulator and are not replaced between benchmarks.
    static const bool ready = [] {
        sim->setProperties(device());
        return true;
    }();
    Q_UNUSED(ready);
    return sim;
}

// The library multiplies the count by the iterations, divides by the time and inverts the result.
// Ten iterations in 4 s give 200 * 10 / 4 = 500 per second, shown as 0.002 s per property. The
// time is wall time only because both benchmarks use UseRealTime.
void perProperty(benchmark::State &state)
{
    state.counters["per_property"] =
        benchmark::Counter(PropertyCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Discovery(benchmark::State &state)
{
    SimulatorThread &sim = simulator();
    for (auto _ : state) {
        // A new harness per iteration makes each one discover from nothing; its construction and
        // destruction are part of the time.
        WorkerHarness harness;
        harness.initialize(Serial, sim.port());
        harness.settle(); // initialize
        harness.settle(); // the connection it queued
        if (harness.initialized.isEmpty() || harness.lastState() != Types::Connected) {
            state.SkipWithError("discovery failed");
            break;
        }
    }
    perProperty(state);
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateCycle(benchmark::State &state)
{
    SimulatorThread &sim = simulator();
    QVariantList known;
    {
        // This harness only discovers the property list, outside the timed loop. The block ends
        // its life before the measured harness connects.
        WorkerHarness first;
        first.initialize(Serial, sim.port());
        first.settle();
        first.settle();
        known = first.propertyList();
    }
    WorkerHarness harness(known, everyCycle(known));
    harness.initialize(Serial, sim.port());
    harness.settle();
    harness.settle();
    if (harness.lastState() != Types::Connected) {
        state.SkipWithError("connection failed");
        return;
    }
    for (auto _ : state) {
        // Without clearing, results of an earlier cycle would hide one that read nothing.
        harness.updated.clear();
        harness.cycle();
        if (harness.updated.isEmpty()) {
            state.SkipWithError("cycle read nothing");
            break;
        }
    }
    perProperty(state);
}
BENCHMARK(BM_UpdateCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Log output of these categories would otherwise be timed along with the requests.
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.*=false\nzvx.*=false"));
    qputenv("ZVXMODBUSMUTEXTIMEOUT", "0");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
