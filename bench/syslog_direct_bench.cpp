// Beside log_bench.cpp, in a file of its own: syslog.h's LOG_ priorities
// and the framework's LOG_ statements share their names.
#include <benchmark/benchmark.h>
#include <syslog.h>

// The same record sent to syslog by the logging thread itself, as every
// record went before the writer thread: what a slow syslog costs it.
static void BM_SyslogDirect(benchmark::State& state)
{
    const char* text = "dma_aud_src:61 msg_input_audio_buffer: dma buf addr=0x1000 dma buf size=0x1800 (6144) "
                       "purpose=0 status=0 frame_id=1 bytes written=0x1800\n";
    for (auto _ : state)
        syslog(LOG_ERR, "%s", text);
}
BENCHMARK(BM_SyslogDirect);
