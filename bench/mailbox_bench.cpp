// The mailbox device over the co-processor simulator's socket, in wall-clock
// time: how long a message takes from the co-processor's send to the
// program's callback (percentiles), and how many messages per second pass
// each way on one sending thread.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "message_router/ipi_driver.h"

namespace {

uint64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A program's channel connected to a simulator in a private directory.
class Channel {
public:
    Channel()
    {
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

// Reports the 50th, 99th and 99.9th percentiles of the samples in µs.
void reportPercentiles(benchmark::State& state, std::vector<uint64_t>& samplesNs, const std::string& prefix)
{
    if (samplesNs.empty())
        return;
    std::sort(samplesNs.begin(), samplesNs.end());
    const auto at = [&](double fraction) {
        const size_t index = std::min(samplesNs.size() - 1, static_cast<size_t>(fraction * samplesNs.size()));
        return static_cast<double>(samplesNs[index]) / 1000.0;
    };
    state.counters[prefix + "p50_us"] = at(0.50);
    state.counters[prefix + "p99_us"] = at(0.99);
    state.counters[prefix + "p99.9_us"] = at(0.999);
}

// Counts arrivals; the benchmark thread sleeps until the count it waits for
// is reached, so that no spinning thread competes with the receiving one for
// a processor. The count orders the reading of samples after their writing.
class Arrivals {
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        if (mCount >= mWanted)
            mArrived.notify_one();
    }
    void waitFor(uint64_t total)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mWanted = total;
        mArrived.wait(lock, [&] { return mCount >= total; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mArrived;
    uint64_t mCount = 0;
    uint64_t mWanted = 0;
};

// Keeps each message's latency from the timestamp in its first two words.
struct Receiver {
    Arrivals arrivals;
    std::vector<uint64_t> latenciesNs;

    MessageRouter::CallbackFn callback{[this](MessageRouter&, Fd&, const uint32_t* words, size_t) {
        const uint64_t sentAt = (static_cast<uint64_t>(words[1]) << 32) | words[0];
        latenciesNs.push_back(nowNs() - sentAt);
        arrivals.add();
        return STATUS_OK;
    }};

    void waitFor(uint64_t total) { arrivals.waitFor(total); }
};

constexpr uint16_t kId = 1;

std::vector<uint32_t> timestamp()
{
    const uint64_t at = nowNs();
    return {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32)};
}

// One message at a time: the co-processor's send to the program's callback.
void BM_SimulatorSendToCallback(benchmark::State& state)
{
    Channel channel;
    Receiver receiver;
    receiver.latenciesNs.reserve(1 << 20);
    channel.router.registerCallback(kId, &receiver.callback);
    uint64_t expected = 0;
    for (auto _ : state) {
        channel.simulator().send(kId, timestamp());
        receiver.waitFor(++expected);
    }
    channel.router.unregisterCallback(kId);
    reportPercentiles(state, receiver.latenciesNs, "");
    state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_SimulatorSendToCallback)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor under the figure above on this machine: a bare socket pair whose
// reader sleeps in epoll_wait on its own thread, one datagram at a time. What
// the mailbox adds is the difference.
void BM_BareSocketToEpollThread(benchmark::State& state)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    Fd writer(pair[0]);
    Fd reader(pair[1]);
    Arrivals arrivals;
    std::vector<uint64_t> latenciesNs;
    latenciesNs.reserve(1 << 20);
    std::thread thread([&] {
        Fd poller(epoll_create1(EPOLL_CLOEXEC));
        epoll_event interest{};
        interest.events = EPOLLIN;
        epoll_ctl(poller.get(), EPOLL_CTL_ADD, reader.get(), &interest);
        for (;;) {
            epoll_event ready{};
            if (epoll_wait(poller.get(), &ready, 1, -1) != 1)
                continue;
            uint64_t sentAt = 0;
            if (recv(reader.get(), &sentAt, sizeof sentAt, MSG_DONTWAIT) != sizeof sentAt)
                continue;
            if (!sentAt)
                return;
            latenciesNs.push_back(nowNs() - sentAt);
            arrivals.add();
        }
    });
    uint64_t expected = 0;
    for (auto _ : state) {
        const uint64_t at = nowNs();
        (void)!send(writer.get(), &at, sizeof at, 0);
        arrivals.waitFor(++expected);
    }
    const uint64_t stop = 0;
    (void)!send(writer.get(), &stop, sizeof stop, 0);
    thread.join();
    reportPercentiles(state, latenciesNs, "");
    state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_BareSocketToEpollThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Bursts from the co-processor, each waited for in full.
void BM_SimulatorSendsPerSecond(benchmark::State& state)
{
    Channel channel;
    Receiver receiver;
    receiver.latenciesNs.reserve(1 << 22);
    channel.router.registerCallback(kId, &receiver.callback);
    const auto burst = static_cast<uint64_t>(state.range(0));
    uint64_t expected = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < burst; ++i)
            channel.simulator().send(kId, timestamp());
        expected += burst;
        receiver.waitFor(expected);
    }
    channel.router.unregisterCallback(kId);
    state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_SimulatorSendsPerSecond)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Bursts of program sends from one thread, each waited for until the
// simulator has read every message: the rate counts delivered messages. The
// percentiles are those of the send call itself.
void BM_ProgramSendsPerSecond(benchmark::State& state)
{
    Channel channel;
    const uint32_t words[7] = {1, 2, 3, 4, 5, 6, 7};
    const auto burst = static_cast<uint64_t>(state.range(0));
    std::vector<uint64_t> callNs;
    callNs.reserve(1 << 22);
    uint64_t sent = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < burst; ++i) {
            const uint64_t before = nowNs();
            channel.router.send(kId, words, 7);
            callNs.push_back(nowNs() - before);
        }
        sent += burst;
        if (!channel.simulator().waitForSent(sent)) {
            state.SkipWithError("the simulator did not receive every message");
            break;
        }
    }
    reportPercentiles(state, callNs, "send_");
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_ProgramSendsPerSecond)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
