// Costs of a device data tree: building it from a meta tree, one value
// change, and reading what changed since a time. Trees have 10 sections of
// groups of 10 items each, so the item count grows the number of groups.
#include "benchmain.h"
#include "devicedata.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int sections = 10;
constexpr int itemsPerGroup = 10;

QString itemPath(int item)
{
    const int section = item % sections;
    const int group = (item / sections) / itemsPerGroup;
    const int leaf = (item / sections) % itemsPerGroup;
    return QStringLiteral("s%1.g%2.i%3").arg(section).arg(group).arg(leaf);
}

QVariantMap metaTree(int items)
{
    const int groups = items / sections / itemsPerGroup;
    const QVariantMap plain{{"type", "DeviceData"}};
    QVariantMap sectionMaps;
    for (int s = 0; s < sections; ++s) {
        QVariantMap groupMaps;
        for (int g = 0; g < groups; ++g) {
            QVariantMap leaves;
            for (int i = 0; i < itemsPerGroup; ++i)
                leaves.insert(QStringLiteral("i%1").arg(i), plain);
            groupMaps.insert(QStringLiteral("g%1").arg(g), QVariantMap{{"type", "DeviceData"}, {"children", leaves}});
        }
        sectionMaps.insert(QStringLiteral("s%1").arg(s), QVariantMap{{"type", "DeviceData"}, {"children", groupMaps}});
    }
    return {{"deviceData", QVariantMap{{"id", "{bench}"}, {"children", sectionMaps}}}};
}

std::unique_ptr<DeviceData> filledTree(int items)
{
    auto root = std::make_unique<DeviceData>(metaTree(items));
    for (int item = 0; item < items; ++item)
        root->setBranch(itemPath(item), DeviceData::BranchValue, item);
    return root;
}

// Waits until the millisecond clock has moved on, so that stamps taken
// afterwards are later than `mark`.
QDateTime nextMark()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    while (QDateTime::currentMSecsSinceEpoch() <= now)
        QThread::usleep(100);
    return QDateTime::currentDateTimeUtc();
}

void BM_BuildFromMeta(benchmark::State &state)
{
    const QVariantMap meta = metaTree(int(state.range(0)));
    for (auto _ : state) {
        DeviceData root(meta);
        benchmark::DoNotOptimize(root.name());
    }
    state.counters["items"] = double(state.range(0));
}

void BM_OneValueChange(benchmark::State &state)
{
    auto root = filledTree(int(state.range(0)));
    const QString path = itemPath(int(state.range(0)) / 2);
    int value = 0;
    for (auto _ : state)
        root->setBranch(path, DeviceData::BranchValue, ++value);
    state.counters["items"] = double(state.range(0));
}

// Read of the value tree relative to a time after which `changed` items took
// new values; the views of unchanged subtrees come from their caches.
void BM_ReadChangedSince(benchmark::State &state)
{
    const int items = int(state.range(0));
    const int changed = int(state.range(1));
    auto root = filledTree(items);
    const QDateTime since = nextMark();
    for (int n = 0; n < changed; ++n)
        root->setBranch(itemPath((n * 7919) % items), DeviceData::BranchValue, -n - 1);
    for (auto _ : state) {
        const QVariantMap tree = root->tree(DeviceData::TreeValue, since);
        benchmark::DoNotOptimize(tree);
    }
    state.counters["items"] = double(items);
    state.counters["changed"] = double(changed);
}

// The same read with one more value change before each read: the cost of
// bringing the cached views up to date is included.
void BM_ChangeThenReadSince(benchmark::State &state)
{
    const int items = int(state.range(0));
    auto root = filledTree(items);
    const QDateTime since = nextMark();
    const QString path = itemPath(items / 3);
    int value = 0;
    for (auto _ : state) {
        root->setBranch(path, DeviceData::BranchValue, --value);
        const QVariantMap tree = root->tree(DeviceData::TreeValue, since);
        benchmark::DoNotOptimize(tree);
    }
    state.counters["items"] = double(items);
}

} // namespace

BENCHMARK(BM_BuildFromMeta)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneValueChange)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadChangedSince)
        ->ArgsProduct({{1000, 10000}, {1, 10, 100}})
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeThenReadSince)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    // The per-change debug trace would dominate the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.deviceData.debug=false"));
    return runBenchmarks(&argc, argv);
}
