// What opening a key/value store costs, and what it costs the others:
//   KvOpen_Large/changed: a large store (256 MiB) opened and closed, its file
//     changed (its change time moved) before each open, so that it is walked;
//   KvOpen_Large/unchanged: the same store opened again as it was closed;
//   KvOpen_SmallBesideLarge: small stores opened and closed one after the
//     other on this thread while another thread opens the large one, changed
//     before each open, again and again: the time of a small store's open
//     (mean per iteration; max_ms the longest one).
#include "benchconfiguration.h"
#include "kvengine.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <sys/stat.h>

namespace {

constexpr qint64 LargeBytes = qint64(256) << 20;
constexpr int ValueBytes = 4000;
constexpr int SmallStores = 16;

QString storePath(const QString &name)
{
    return SystemHelper::configurationBasePath() + QLatin1Char('/') + name + QStringLiteral(".db");
}

bool fill(const QString &name, qint64 bytes)
{
    KvEngine::Database *db = nullptr;
    if (KvEngine::open(&db, storePath(name), KvEngine::OpenCreate) != KvEngine::Ok)
        return false;
    const QByteArray value(ValueBytes, 'v');
    bool ok = true;
    for (qint64 n = 0, written = 0; ok && written < bytes; written += ValueBytes, ++n) {
        if (n % 4096 == 0)
            ok = KvEngine::begin(db) == KvEngine::Ok;
        const QByteArray key = QByteArray("key-") + QByteArray::number(n).rightJustified(10, '0');
        ok = ok && KvEngine::store(db, key.constData(), int(key.size()), value.constData(), value.size()) == KvEngine::Ok;
        if (n % 4096 == 4095)
            ok = ok && KvEngine::commit(db) == KvEngine::Ok;
    }
    ok = ok && KvEngine::commit(db) == KvEngine::Ok;
    KvEngine::close(db);
    return ok;
}

// Made once per run.
bool stores()
{
    static const bool made = [] {
        if (!fill(QStringLiteral("large"), LargeBytes))
            return false;
        for (int i = 0; i < SmallStores; ++i) {
            if (!fill(QStringLiteral("small-%1").arg(i), 16 * ValueBytes))
                return false;
        }
        return true;
    }();
    return made;
}

// Moves the file's change time, as any write would.
void change(const QString &path)
{
    ::chmod(QFile::encodeName(path).constData(), 0600);
}

bool openClose(const QString &path)
{
    KvEngine::Database *db = nullptr;
    if (KvEngine::open(&db, path, KvEngine::OpenCreate) != KvEngine::Ok)
        return false;
    KvEngine::close(db);
    return true;
}

void KvOpen_Large(benchmark::State &state)
{
    if (!stores())
        return state.SkipWithError("the stores cannot be made");
    const bool changed = state.range(0) != 0;
    const QString path = storePath(QStringLiteral("large"));
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            change(path);
            state.ResumeTiming();
        }
        if (!openClose(path))
            return state.SkipWithError("the large store does not open");
    }
}

void KvOpen_SmallBesideLarge(benchmark::State &state)
{
    if (!stores())
        return state.SkipWithError("the stores cannot be made");
    const QString large = storePath(QStringLiteral("large"));
    std::atomic<bool> stop{false};
    std::atomic<int> largeOpens{0};
    std::thread opener([&] {
        while (!stop.load()) {
            change(large);
            openClose(large);
            largeOpens.fetch_add(1);
        }
    });
    // The large store's first open is on its way.
    while (largeOpens.load() == 0 && !stop.load())
        std::this_thread::yield();
    QElapsedTimer clock;
    qint64 longest = 0;
    int n = 0;
    for (auto _ : state) {
        clock.start();
        if (!openClose(storePath(QStringLiteral("small-%1").arg(n++ % SmallStores)))) {
            state.SkipWithError("a small store does not open");
            break;
        }
        longest = qMax(longest, clock.nsecsElapsed());
    }
    stop.store(true);
    opener.join();
    state.counters["max_ms"] = double(longest) / 1e6;
    state.counters["large_opens"] = largeOpens.load();
}

} // namespace

BENCHMARK(KvOpen_Large)->Arg(1)->ArgName("changed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KvOpen_Large)->Arg(0)->ArgName("changed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KvOpen_SmallBesideLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char **argv)
{
    const BenchConfiguration configuration;
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
