// Cost per leaf of a device tree with one branch of many leaves: applied to
// a tree in memory, and given to a device that also stores it. The cost of
// one leaf must not grow with the number of leaves beside it.
#include "benchmain.h"
#include "device.h"
#include "devicedata.h"
#include "devicedatahelper.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

namespace {

const QStringList plainType{QStringLiteral("DeviceData")};

// {"deviceData": {"large": leaves}} in the scope's form, the leaves built
// from one leaf, as a device's template tree would give them.
QVariantMap largeTree(const QString &scope, int leaves)
{
    const QStringList types{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
    const bool values = scope == QStringLiteral("value");
    const QVariantMap leaf = DeviceDataHelper::createNode(QStringLiteral("k"), {}, types, scope,
                                                          values ? QVariantMap{{QStringLiteral("value"), 0}}
                                                                 : QVariantMap())
                                 .value(QStringLiteral("k"))
                                 .toMap();
    QVariantMap children;
    for (int i = 0; i < leaves; ++i) {
        QVariantMap one = leaf;
        if (values)
            one.insert(QStringLiteral("value"), i);
        children.insert(QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0')), one);
    }
    return DeviceDataHelper::createNode(QStringLiteral("deviceData"),
                                        DeviceDataHelper::createNode(QStringLiteral("large"), children, plainType, scope,
                                                                     {}),
                                        plainType, scope, {});
}

void perLeaf(benchmark::State &state, const char *name, double ns)
{
    state.counters[name] = benchmark::Counter(ns / 1e3 / double(state.range(0)));
}

// The meta tree builds the nodes, the value tree then sets every leaf's
// value; both in memory, without stores.
void BM_LargeBranchInMemory(benchmark::State &state)
{
    const int leaves = int(state.range(0));
    const QVariantMap meta = largeTree(QStringLiteral("meta"), leaves);
    const QVariantMap values = largeTree(QStringLiteral("value"), leaves);
    double metaNs = 0;
    double valueNs = 0;
    for (auto _ : state) {
        DeviceData root;
        QElapsedTimer timer;
        timer.start();
        root.setTree(DeviceData::TreeMeta, meta, false);
        metaNs += double(timer.nsecsElapsed());
        timer.restart();
        root.setTree(DeviceData::TreeValue, values, false);
        valueNs += double(timer.nsecsElapsed());
        benchmark::DoNotOptimize(root.childNodes());
    }
    perLeaf(state, "meta_us_per_leaf", metaNs / double(state.iterations()));
    perLeaf(state, "value_us_per_leaf", valueNs / double(state.iterations()));
}

// Waits, bounded, until count reaches target while the main thread serves
// its events.
bool waitFor(const std::atomic<int> &count, int target, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (count.load() < target) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// A device given both trees, as a device is seeded: each until its answer,
// the tree applied and its write to the tree store under way.
void BM_LargeBranchOnDevice(benchmark::State &state)
{
    const int leaves = int(state.range(0));
    const QVariantMap meta = largeTree(QStringLiteral("meta"), leaves);
    const QVariantMap values = largeTree(QStringLiteral("value"), leaves);
    double metaNs = 0;
    double valueNs = 0;
    for (auto _ : state) {
        Device device(QUuid::createUuid(), QVariantMap());
        std::atomic<int> ready{0};
        QObject::connect(&device, &Device::initialized, &device, [&ready] { ++ready; }, Qt::DirectConnection);
        device.start();
        if (!waitFor(ready, 1, 60000)) {
            state.SkipWithError("the device did not initialise in time");
            return;
        }
        QElapsedTimer timer;
        timer.start();
        device.setMetaTree(meta, qApp, [&ready] { ++ready; });
        if (!waitFor(ready, 2, 600000)) {
            state.SkipWithError("the device did not take its meta tree in time");
            return;
        }
        metaNs += double(timer.nsecsElapsed());
        timer.restart();
        device.setValueTree(values, qApp, [&ready] { ++ready; });
        if (!waitFor(ready, 3, 600000)) {
            state.SkipWithError("the device did not take its value tree in time");
            return;
        }
        valueNs += double(timer.nsecsElapsed());
    }
    perLeaf(state, "meta_us_per_leaf", metaNs / double(state.iterations()));
    perLeaf(state, "value_us_per_leaf", valueNs / double(state.iterations()));
}

} // namespace

BENCHMARK(BM_LargeBranchInMemory)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeBranchOnDevice)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QTemporaryDir programData;
    qputenv("PROGRAMDATA", programData.path().toUtf8());
    qunsetenv("TP_PD");
    QCoreApplication app(argc, argv);
    SystemHelper::initConfigurationBasePath();
    // The per-change debug trace would dominate the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.deviceData.debug=false"));
    return runBenchmarks(&argc, argv);
}
