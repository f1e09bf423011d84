// Cost of a log statement that the verbosity gate skips, and of one that is
// formatted and emitted (to stderr redirected to /dev/null).
#include <benchmark/benchmark.h>
#include <cstdio>

#include "util/log.h"

static void BM_LogDisabled(benchmark::State& state)
{
    setLogLevel(4);
    int value = 0;
    for (auto _ : state) {
        LOG_DEBUG << "frame " << value << " dropped";
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_LogDisabled);

static void BM_LogEmitted(benchmark::State& state)
{
    if (!freopen("/dev/null", "w", stderr))
        state.SkipWithError("cannot redirect stderr");
    setLogOutput(2);
    setLogLevel(6);
    int value = 0;
    for (auto _ : state)
        LOG_INFO << "frame " << ++value << " dropped";
    setLogLevel(4);
    setLogOutput(-1);
}
BENCHMARK(BM_LogEmitted);
