// The mailbox device over the co-processor simulator's socket: how long a
// message takes from the co-processor's send to the program's callback, and
// how many messages per second pass each way.
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <time.h>
#include <unistd.h>

#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "message_router/ipi_driver.h"

namespace {

// The monotonic clock does not jump when the wall time is set, so two readings can be subtracted.
uint64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A program's channel connected to a simulator in a private directory.
class Channel {
public:
    // The simulator must listen before the interface opens the path, and the router must be
    // attached before start enables reception, or early messages would find no target. Draining
    // comes before start, as the interface requires.
    Channel()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/mailbox-bench-XXXXXX";
        mDirectory = mkdtemp(pattern);
        const std::string path = mDirectory + "/copro_comms_data";
        mSimulator = std::make_unique<Copro::Simulator>(path);
        mThread = std::make_unique<DispatcherThread>("videoEvents");
        mInterface = std::make_unique<IpiInterface>(path.c_str(), &mThread->dispatcher());
        router.setInterface(mInterface.get());
        mSimulator->waitForConnections(1);
        mInterface->drain();
        mInterface->start();
    }
    // The interface goes first: it detaches from the dispatcher thread and flushes queued messages
    // to the simulator, so both must still exist. The directory goes last because rmdir removes
    // only an empty one.
    ~Channel()
    {
        mInterface.reset();
        mThread.reset();
        mSimulator.reset();
        rmdir(mDirectory.c_str());
    }

    Copro::Simulator& simulator() { return *mSimulator; }
    Router router;

private:
    std::string mDirectory;
    std::unique_ptr<Copro::Simulator> mSimulator;
    std::unique_ptr<DispatcherThread> mThread;
    std::unique_ptr<IpiInterface> mInterface;
};

// Counts callbacks and keeps the last latency; the benchmark thread waits on it.
struct Receiver {
    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t count = 0;
    uint64_t latencyNs = 0;

    MessageRouter::CallbackFn callback{[this](MessageRouter&, Fd&, const uint32_t* words, size_t) {
        // Rebuilds the send time from its two halves, low word first.
        const uint64_t sentAt = (static_cast<uint64_t>(words[1]) << 32) | words[0];
        std::lock_guard<std::mutex> lock(mutex);
        latencyNs = nowNs() - sentAt;
        ++count;
        arrived.notify_all();
        return STATUS_OK;
    }};

    void waitFor(uint64_t total)
    {
        // Waiting for a running total means that messages which arrived before the call are
        // counted, not missed.
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [&] { return count >= total; });
    }
};

constexpr uint16_t kId = 1;

void BM_ReceiveToCallbackLatency(benchmark::State& state)
{
    Channel channel;
    Receiver receiver;
    channel.router.registerCallback(kId, &receiver.callback);
    uint64_t expected = 0;
    for (auto _ : state) {
        const uint64_t at = nowNs();
        channel.simulator().send(kId, {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32)});
        receiver.waitFor(++expected);
        // Only one message is under way at a time, so the latency belongs to this send and nothing
        // writes it during the read. The library wants seconds, hence the division.
        state.SetIterationTime(static_cast<double>(receiver.latencyNs) / 1e9);
    }
    // The receiver is destroyed before the channel, so its callback must be withdrawn first.
    channel.router.unregisterCallback(kId);
}
BENCHMARK(BM_ReceiveToCallbackLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ReceiveMessagesPerSecond(benchmark::State& state)
{
    Channel channel;
    Receiver receiver;
    channel.router.registerCallback(kId, &receiver.callback);
    const auto burst = static_cast<uint64_t>(state.range(0));
    uint64_t expected = 0;
    for (auto _ : state) {
        const uint64_t at = nowNs();
        // The whole burst carries one time stamp; here only the count matters, and each iteration
        // ends when all its messages have reached the callback.
        for (uint64_t i = 0; i < burst; ++i)
            channel.simulator().send(kId, {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32)});
        expected += burst;
        receiver.waitFor(expected);
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    channel.router.unregisterCallback(kId);
}
BENCHMARK(BM_ReceiveMessagesPerSecond)->Arg(1000)->Unit(benchmark::kMillisecond);

// Times the handover to the router, which may queue a message when the device is full. The wait
// for the simulator comes after the timed loop.
void BM_SendMessagesPerSecond(benchmark::State& state)
{
    Channel channel;
    const uint32_t words[7] = {1, 2, 3, 4, 5, 6, 7};
    uint64_t sent = 0;
    for (auto _ : state) {
        channel.router.send(kId, words, 7);
        ++sent;
    }
    channel.simulator().waitForSent(sent);
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_SendMessagesPerSecond)->Unit(benchmark::kMicrosecond);

} // namespace
