// Cost of a log statement that the verbosity gate skips, of one that is
// formatted and emitted (to stderr redirected to /dev/null), and of an error
// record to syslog as the logging thread pays for it.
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

// An error record to syslog shaped as the audio source's per-block line, as
// the logging thread pays for it (the writer thread's sending is its own).
// Run in the sandbox, whose /dev/log is a sink; bench/audio_bench.py also
// runs it against a reader that takes a record a millisecond.
static void BM_LogErrorToSyslog(benchmark::State& state)
{
    setLogOutput(-1);
    setLogLevel(4);
    uint32_t frame = 0;
    for (auto _ : state) {
        LOG_ERROR << "msg_input_audio_buffer:" << std::hex << " dma buf addr=" << 0x1000u << " dma buf size=" << 6144u
                  << std::dec << " (" << 6144u << ")"
                  << " purpose=" << 0u << " status=" << 0u << " frame_id=" << ++frame << " bytes written=" << std::hex
                  << 6144u << std::dec;
    }
}
BENCHMARK(BM_LogErrorToSyslog);
