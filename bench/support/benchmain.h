#pragma once

#include <benchmark/benchmark.h>

// What a benchmark's main() does once its own setup is done: runs the
// benchmarks the command line selects.
inline int runBenchmarks(int *argc, char **argv)
{
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
