// What a log line costs that the logger's limits drop: lines from one place
// past its burst of warnings, debug lines past their budget, lines past an
// object's own burst. Under a flood of outside input these come by the
// thousand a second on the main thread.
#include "benchconfiguration.h"
#include "benchmain.h"
#include "logburst.h"
#include "logger.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcBench, "zvx.bench")

namespace {

// One logger for the process, as in the programs.
void ensureLogger()
{
    static BenchConfiguration configuration;
    static Logger *logger = new Logger;
    (void)logger;
}

void DroppedWarning(benchmark::State &state)
{
    ensureLogger();
    // The burst of this place is spent before the measurement.
    for (int i = 0; i < 2 * Logger::WarningBurst; ++i)
        qCWarning(lcBench) << "dropped warning";
    for (auto _ : state)
        qCWarning(lcBench) << "dropped warning";
}
BENCHMARK(DroppedWarning);

void DroppedDebugLine(benchmark::State &state)
{
    ensureLogger();
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.bench.debug=true"));
    for (int i = 0; i < 2 * Logger::DebugBurst; ++i)
        qCDebug(lcBench) << "dropped debug line";
    for (auto _ : state)
        qCDebug(lcBench) << "dropped debug line";
    QLoggingCategory::setFilterRules(QString());
}
BENCHMARK(DroppedDebugLine);

void DroppedBurstLine(benchmark::State &state)
{
    ensureLogger();
    LogBurst burst;
    for (int i = 0; i < 2 * Logger::WarningBurst; ++i)
        burst.admit("dropped", lcBench());
    for (auto _ : state)
        benchmark::DoNotOptimize(burst.admit("dropped", lcBench()));
}
BENCHMARK(DroppedBurstLine);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return runBenchmarks(&argc, argv);
}
