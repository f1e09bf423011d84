// The network transmission device's send loop: datagrams per second and the
// time to drain frames of 100 to 2,000 packets (one frame with the mux
// window off, four side by side with it on), each datagram written to a
// loopback UDP socket; and the loop's CPU while idle.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zarp/transport/network_transmission_device.h"
#include "zarp/transport/run_flags.h"

namespace {

using zarp::ChannelSequenceID;
using zarp::FramePayload;
using zarp::SingleNetworkTransmissionDevice;

// Writes every datagram to a loopback socket nobody reads (the kernel drops
// what the receive buffer cannot hold; the send still costs its syscall).
struct LoopbackDelegate : zarp::SingleNetworkTransmissionDeviceDelegate {
    // Port 0 in the zeroed address lets the kernel choose a free port; getsockname then reads it
    // back, so that "to" holds the real destination.
    LoopbackDelegate()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sink = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
        to = a;
    }
    ~LoopbackDelegate() override
    {
        close(fd);
        close(sink);
    }
    // The address and device passed in are ignored: every datagram goes to the sink. The count
    // goes up whatever sendto returns, because BM_FrameDrain waits for an exact number and a
    // failure left uncounted would keep it waiting forever.
    void send(const uint8_t* buffer, uint32_t length, const sockaddr_in&, const zarp::UDPDeviceID*) override
    {
        sendto(fd, buffer, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        sent.fetch_add(1, std::memory_order_relaxed);
    }
    int fd, sink;
    sockaddr_in to{};
    std::atomic<uint64_t> sent{0};
};

// The payload owns the packet memory, while the list holds plain pointers into it. Moving the
// payload moves only the owners, not the heap blocks, so the pointers stay good for as long as the
// payload lives.
void stageFrame(SingleNetworkTransmissionDevice& device, uint16_t sequence, int packets, uint64_t muxWindowNs)
{
    FramePayload payload;
    std::vector<uint8_t*> list;
    for (int i = 0; i < packets; ++i) {
        payload.buffers.emplace_back(new uint8_t[1036]());
        list.push_back(payload.buffers.back().get());
    }
    device.stageDataFrame(list, 1036, 33333333, std::make_unique<ChannelSequenceID>(0, sequence), std::move(payload),
                          muxWindowNs, 2.0f);
}

void BM_FrameDrain(benchmark::State& state)
{
    // Both flags are raised before the device is built, so its loop cannot find them down at the
    // start.
    zarp::zarpClientFlag.store(true);
    zarp::sendLoopRunFlag.store(true);
    const int packets = int(state.range(0));
    const bool mux = state.range(1) != 0;
    const int frames = mux ? 4 : 1;
    LoopbackDelegate delegate;
    zarp::UDPDeviceID id(0);
    SingleNetworkTransmissionDevice device(&delegate, &id);
    uint16_t sequence = 0;
    uint64_t datagrams = 0;
    for (auto _ : state) {
        // Taken before staging, since datagrams may leave while later frames are still being
        // staged. With 500 packets and mux on, the target is the present count plus 500 * 4 =
        // 2000.
        uint64_t target = delegate.sent.load() + uint64_t(packets) * uint64_t(frames);
        auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < frames; ++f)
            stageFrame(device, ++sequence, packets, mux ? 133333333 : 0);
        // Polling every 100 microseconds means the measured time can run past the last send by one
        // sleep.
        while (delegate.sent.load() < target)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        datagrams += uint64_t(packets) * uint64_t(frames);
        // Outside the measured time: the next iteration must not start with frames of this one
        // still in flight.
        while (device.framesInFlight() != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    state.SetItemsProcessed(int64_t(datagrams));
    state.counters["frames"] = frames;
    device.stop();
}
BENCHMARK(BM_FrameDrain)
    ->ArgsProduct({{100, 500, 1000, 2000}, {0, 1}})
    ->ArgNames({"packets", "mux"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// User and system time of all the process's threads together, so the device's loop is included
// without knowing its thread.
double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU of one idle send loop, as a share of one core.
void BM_IdleSendLoopCpu(benchmark::State& state)
{
    zarp::zarpClientFlag.store(true);
    zarp::sendLoopRunFlag.store(true);
    LoopbackDelegate delegate;
    zarp::UDPDeviceID id(0);
    SingleNetworkTransmissionDevice device(&delegate, &id);
    double share = 0;
    // Each pass overwrites the share, so the counter reports the last second only. This thread
    // sleeps meanwhile and adds next to nothing: 0.02 CPU seconds over 1.0 wall seconds gives
    // 0.02.
    for (auto _ : state) {
        double cpu = processCpuSeconds();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        share = (processCpuSeconds() - cpu) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_share_of_core"] = share;
    device.stop();
}
BENCHMARK(BM_IdleSendLoopCpu)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
