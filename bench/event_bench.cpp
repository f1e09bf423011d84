// Latency from activating an Event on one thread to its callback running on
// a DispatcherThread: the way every component hands work to another thread.
#include <atomic>
#include <benchmark/benchmark.h>

#include "event/dispatcher_thread.h"
#include "event/event.h"

namespace {

struct Pong : Event {
    using Event::Event;
    void onEvent() override { served.fetch_add(1, std::memory_order_release); }
    std::atomic<uint64_t> served{0};
};

} // namespace

static void BM_EventActivationLatency(benchmark::State& state)
{
    DispatcherThread worker("bench");
    Pong pong(&worker.dispatcher());
    uint64_t sent = 0;
    for (auto _ : state) {
        pong.activate();
        ++sent;
        while (pong.served.load(std::memory_order_acquire) < sent) { }
    }
}
BENCHMARK(BM_EventActivationLatency)->UseRealTime();
