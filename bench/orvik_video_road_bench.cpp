// The gateway's outgoing video road: the cost per frame of cutting a real
// 1080p50 stream (B-frames, four slices, SEI between PPS and IDR) into
// access units and passing them through the frame-rate valve to a release
// callback that copies each one out (as the ZARP sender does), against a
// plain copy of the same bytes (out of a mapping of the same memfd when
// ours is given mappings). And the valve's pacing jitter at 50 fps with
// frames arriving in bursts, against a sleep_until loop releasing at the
// same instants.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "orvik/access_unit_assembler.h"
#include "orvik/buffer_valve.h"
#include "side_by_side.h"
#include "testing/encoded_media.h"
#include "util/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

const std::vector<Testing::EncodedFrame>& stream()
{
    // The valve reports every drained schedule at error priority; the
    // runs here drain it on purpose.
    setLogLevel(2);
    // Noise at 10 Mbit/s: frames of the size a real scene gives (~25 KB).
    static const std::vector<Testing::EncodedFrame> frames = Testing::encodeH264(
        "x264enc speed-preset=ultrafast bframes=2 b-adapt=false key-int-max=25 bitrate=10000 "
        "option-string=slices=4:nal-hrd=vbr aud=true",
        100, "snow");
    return frames;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Hands every access unit to the valve, as the ZARP part's sendVideo does.
struct ValveSender : AccessUnitAssembler::Delegate {
    explicit ValveSender(BufferValve& v)
        : valve(v)
    { }
    int videoCodec() override { return 1; }
    void noteVideoSent(uint64_t) override { }
    StatusT sendVideo(AccessUnitBuffers& unit, uint64_t timestamp) override { return valve.push(unit, timestamp); }
    void requestInputFormat(unsigned) override { }
    BufferValve& valve;
};

// Ours: frames through the assembler and the valve (released back to back)
// into a copy of each unit; the run ends when the last unit is out.
bool road(bool mapped, int frames, SideBySide::Cost& cost)
{
    const auto& source = stream();
    std::vector<uint8_t> out(8 << 20);
    std::atomic<int> released{0};
    BufferValve valve;
    valve.setReleaseCallback([&](const uint8_t* data, int size, uint64_t) {
        memcpy(out.data(), data, std::min<size_t>(size, out.size()));
        ++released;
    });
    valve.setFrameRate(-1); // no frame period: measure the work, not the pacing
    ValveSender sender(valve);
    AccessUnitAssembler units(sender);
    std::vector<Fd> fds;
    if (mapped)
        for (int i = 0; i < frames; ++i)
            fds.push_back(Testing::memfdHolding(source[i % source.size()].bytes));

    const double cpu0 = processCpuSeconds();
    const auto wall0 = SteadyClock::now();
    for (int i = 0; i < frames; ++i) {
        const auto& frame = source[i % source.size()];
        // Keep within the valve's six entries, as a paced peer would.
        while (valve.queued() >= BufferValve::kMaxQueued - 1)
            std::this_thread::yield();
        Fd none;
        units.handleVideoData(mapped ? fds[i] : none, mapped ? nullptr : frame.bytes.data(), 0,
                              static_cast<unsigned>(frame.bytes.size()), 1000 + i);
    }
    // The last unit is released once a successor comes.
    AccessUnitBuffers last;
    static const uint8_t kEnd[] = {0, 0, 0, 1, 0x41, 0};
    last.add(SharedBufferView::borrowBytes(kEnd, sizeof kEnd));
    valve.push(last, 1);
    while (released.load() < frames)
        std::this_thread::yield();
    cost.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
    cost.cpuSeconds = processCpuSeconds() - cpu0;
    return true;
}

// Peer: one plain copy of the same bytes; from a mapping of the same
// memfds, mapped and unmapped per frame, when ours gets mappings.
bool plainCopy(bool mapped, int frames, SideBySide::Cost& cost)
{
    const auto& source = stream();
    std::vector<uint8_t> out(8 << 20);
    std::vector<Fd> fds;
    if (mapped)
        for (int i = 0; i < frames; ++i)
            fds.push_back(Testing::memfdHolding(source[i % source.size()].bytes));
    const double cpu0 = processCpuSeconds();
    const auto wall0 = SteadyClock::now();
    for (int i = 0; i < frames; ++i) {
        const auto& frame = source[i % source.size()];
        if (mapped) {
            MMapAligned mapping(fds[i].get(), 0, frame.bytes.size(), PROT_READ, MAP_SHARED);
            memcpy(out.data(), mapping.payload(), mapping.payloadLength());
        } else {
            memcpy(out.data(), frame.bytes.data(), frame.bytes.size());
        }
        benchmark::ClobberMemory();
    }
    cost.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
    cost.cpuSeconds = processCpuSeconds() - cpu0;
    return true;
}

// Argument 0: frames as bytes; 1: frames as memfd mappings.
void BM_VideoRoad(benchmark::State& state)
{
    if (stream().empty()) {
        state.SkipWithError("gst-launch-1.0 did not encode the stream");
        return;
    }
    const bool mapped = state.range(0) != 0;
    SideBySide::compare(
        state, 100, 600, [mapped](int n, SideBySide::Cost& c) { return road(mapped, n, c); },
        [mapped](int n, SideBySide::Cost& c) { return plainCopy(mapped, n, c); });
}
BENCHMARK(BM_VideoRoad)->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Release instants of `frames` frames at 50 fps arriving three at a time
// every 60 ms.
std::vector<SteadyClock::time_point> valveReleases(int frames)
{
    const auto& source = stream();
    std::mutex mutex;
    std::vector<SteadyClock::time_point> at;
    BufferValve valve;
    valve.setReleaseCallback([&](const uint8_t*, int, uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        at.push_back(SteadyClock::now());
    });
    valve.setFrameRate(4);
    ValveSender sender(valve);
    AccessUnitAssembler units(sender);
    auto next = SteadyClock::now();
    for (int i = 0; i < frames; ++i) {
        const auto& frame = source[i % source.size()];
        Fd none;
        units.handleVideoData(none, frame.bytes.data(), 0, static_cast<unsigned>(frame.bytes.size()), 1000 + i);
        if (i % 3 == 2) {
            next += std::chrono::milliseconds(60);
            std::this_thread::sleep_until(next);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(mutex);
    return at;
}

// The same instants from a thread that sleeps until each one.
std::vector<SteadyClock::time_point> sleepReleases(int frames)
{
    std::vector<SteadyClock::time_point> at;
    auto next = SteadyClock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(next);
        at.push_back(SteadyClock::now());
        next += std::chrono::milliseconds(20);
    }
    return at;
}

// |interval - 20 ms| in microseconds, sorted.
std::vector<double> jitter(const std::vector<SteadyClock::time_point>& at)
{
    std::vector<double> out;
    for (size_t i = 1; i < at.size(); ++i)
        out.push_back(std::abs(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count() - 20000.0));
    std::sort(out.begin(), out.end());
    return out;
}

double percentile(const std::vector<double>& sorted, double p)
{
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

void BM_PacingJitter50fps(benchmark::State& state)
{
    if (stream().empty()) {
        state.SkipWithError("gst-launch-1.0 did not encode the stream");
        return;
    }
    std::vector<double> oursP50, oursP99, peerP50, peerP99;
    int round = 0;
    for (auto _ : state) {
        const bool oursFirst = round++ % 2 == 0;
        std::vector<double> ours, peer;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == oursFirst)
                ours = jitter(valveReleases(150));
            else
                peer = jitter(sleepReleases(150));
        }
        oursP50.push_back(percentile(ours, 0.5));
        oursP99.push_back(percentile(ours, 0.99));
        peerP50.push_back(percentile(peer, 0.5));
        peerP99.push_back(percentile(peer, 0.99));
    }
    state.counters["ours_p50_us"] = SideBySide::median(oursP50);
    state.counters["ours_p99_us"] = SideBySide::median(oursP99);
    state.counters["peer_p50_us"] = SideBySide::median(peerP50);
    state.counters["peer_p99_us"] = SideBySide::median(peerP99);
    state.counters["cores"] = double(SideBySide::usableCores());
}

BENCHMARK(BM_PacingJitter50fps)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
