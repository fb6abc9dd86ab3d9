// What merging one more frame into the frames that wait at a frame writer
// costs, with 1 and with 1,000 frames waiting; every frame brings 200 new
// keys (meta and values); and of a frame whose message list replaces the
// lists that waited. The waiting state is kept without a node cap here,
// so that it really holds what waited.
#include "framewriter.h"

#include <benchmark/benchmark.h>

#include <QVariantMap>

#include <vector>

// Set to measure the merge of the frame writer before it merged in place.
// #define ZVX_BENCH_COPYING_MERGE

namespace {

const int keysPerFrame = 200;

struct Frame
{
    QVariantMap meta;
    QVariantMap values;
};

Frame frame(int number)
{
    QVariantMap meta;
    QVariantMap values;
    for (int k = 0; k < keysPerFrame; ++k) {
        const QString key = QStringLiteral("k%1_%2").arg(number).arg(k);
        meta.insert(key, QVariantMap{{QStringLiteral("type"), QStringLiteral("DeviceData")}});
        values.insert(key, QVariantMap{{QStringLiteral("value"), number}});
    }
    const auto root = [](const QVariantMap &children) {
        return QVariantMap{{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("children"), children}}}};
    };
    return {root(meta), root(values)};
}

void mergeIntoWaiting(benchmark::State &bench)
{
    const int waiting = int(bench.range(0));
    const int fresh = 64;
    std::vector<Frame> frames;
    for (int i = 0; i < waiting + fresh; ++i)
        frames.push_back(frame(i));
#ifdef ZVX_BENCH_COPYING_MERGE
    QVariantMap meta;
    QVariantMap values;
    bool exact = true;
    for (int i = 0; i < waiting; ++i) {
        meta = FrameWriter::merged(meta, frames[size_t(i)].meta, true, &exact);
        values = FrameWriter::merged(values, frames[size_t(i)].values, false, &exact);
    }
    int next = 0;
    for (auto _ : bench) {
        const Frame &later = frames[size_t(waiting + next)];
        next = (next + 1) % fresh;
        // As the writer did: the merge is built beside the state, then replaces it.
        QVariantMap mergedMeta = FrameWriter::merged(meta, later.meta, true, &exact);
        QVariantMap mergedValues = FrameWriter::merged(values, later.values, false, &exact);
        benchmark::DoNotOptimize(mergedMeta);
        benchmark::DoNotOptimize(mergedValues);
    }
#else
    FrameTreeShape tree;
    tree.setTree(QVariantMap{{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("type"), QStringLiteral("DeviceData")}}}});
    FrameState state;
    FrameMerge::Room room{1 << 30, 1 << 30};
    int refused = 0;
    for (int i = 0; i < waiting; ++i)
        FrameMerge::take(state, frames[size_t(i)].meta, frames[size_t(i)].values, 1, tree, &room, &refused);
    int next = 0;
    for (auto _ : bench) {
        const Frame &later = frames[size_t(waiting + next)];
        next = (next + 1) % fresh;
        benchmark::DoNotOptimize(FrameMerge::isExact(state, later.meta, later.values, tree));
        FrameMerge::take(state, later.meta, later.values, 1, tree, &room, &refused);
        // The frame's keys go again, so that what waits stays as it was.
        bench.PauseTiming();
        for (QVariantMap *part : {&state.meta, &state.values}) {
            QVariant &root = (*part)[QStringLiteral("deviceData")];
            QVariantMap rootMap = root.toMap();
            root = QVariant();
            QVariantMap children = rootMap.take(QStringLiteral("children")).toMap();
            const QVariantMap &frameChildren =
                (part == &state.meta ? later.meta : later.values).value(QStringLiteral("deviceData")).toMap()
                    .value(QStringLiteral("children")).toMap();
            for (auto it = frameChildren.cbegin(); it != frameChildren.cend(); ++it)
                children.remove(it.key());
            rootMap.insert(QStringLiteral("children"), children);
            root = rootMap;
        }
        bench.ResumeTiming();
    }
    if (refused != 0)
        bench.SkipWithError("frames refused");
#endif
    bench.SetItemsProcessed(bench.iterations() * keysPerFrame);
}

// A message list of 20 new rows per frame, merged into a state in which
// 1 or 1,000 frames' lists waited: the replaced lists are kept within the
// table's row cap, so what a frame costs stays flat.
void mergeTableListIntoWaiting(benchmark::State &bench)
{
    const int waiting = int(bench.range(0));
    const int rowsPerFrame = 20;
    const auto listFrame = [](int number) {
        QVariantList rows;
        for (int k = 0; k < rowsPerFrame; ++k)
            rows << QVariantMap{{QStringLiteral("code"), QStringLiteral("1")},
                                {QStringLiteral("msg"), QStringLiteral("row %1 %2").arg(number).arg(k)}};
        const QVariantMap messages{{QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), rows}}}};
        return QVariantMap{{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("children"), messages}}}};
    };
    FrameTreeShape tree;
    tree.setTree(QVariantMap{
        {QStringLiteral("deviceData"),
         QVariantMap{{QStringLiteral("type"), QStringLiteral("DeviceData")},
                     {QStringLiteral("children"),
                      QVariantMap{{QStringLiteral("messages"),
                                   QVariantMap{{QStringLiteral("type"), QStringLiteral("MessageDeviceData")}}}}}}}});
    FrameState state;
    FrameMerge::Room room{1 << 30, 1 << 30, FrameWriter::DefaultMaxTableRows};
    int refused = 0;
    int number = 0;
    for (; number < waiting; ++number)
        FrameMerge::take(state, {}, listFrame(number), 1, tree, &room, &refused);
    std::vector<QVariantMap> fresh;
    for (int i = 0; i < 64; ++i)
        fresh.push_back(listFrame(number + i));
    size_t next = 0;
    for (auto _ : bench) {
        FrameMerge::take(state, {}, fresh[next], 1, tree, &room, &refused);
        next = (next + 1) % fresh.size();
    }
    if (refused != 0)
        bench.SkipWithError("frames refused");
    bench.counters["lists_kept"] = double(state.tableLists.size());
    bench.SetItemsProcessed(bench.iterations() * rowsPerFrame);
}

} // namespace

BENCHMARK(mergeIntoWaiting)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(mergeTableListIntoWaiting)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
