// The gateway's outgoing video road: the cost per frame of cutting a real
// 1080p50 stream (B-frames, four slices, SEI between PPS and IDR) into
// access units and passing them through the frame-rate valve to a release
// callback that copies each one out (as the ZARP sender does), against a
// plain copy of the same bytes (out of a mapping of the same memfd when
// ours is given mappings). And the valve's pacing jitter at 50 fps with
// frames arriving in bursts, against a sleep_until loop releasing at the
// same instants. And the whole road ending in the transport's send (each
// released unit made a bundle, fountain-coded and enciphered into its
// datagrams) against the transport's own send of the same units, with the
// gaps between units leaving each side, p50 and p99.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "orvik/access_unit_assembler.h"
#include "orvik/buffer_valve.h"
#include "side_by_side.h"
#include "testing/encoded_media.h"
#include "util/log.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/seagull_codec.h"
#include "zarp/transport/stream_bundle.h"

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

// The transport's send of one access unit up to the wire: the unit as the
// stream of a video bundle, the bundle cut into fountain-code symbols, each
// symbol enciphered with the session key. Notes when each unit is out.
class TransportSend {
public:
    TransportSend()
        : mKey(1100)
    {
        std::mt19937 random(3);
        for (auto& b : mKey)
            b = static_cast<uint8_t>(random());
    }

    void operator()(const uint8_t* data, int size, uint32_t timestampMs)
    {
        zarp::StreamEncoder encoder(zarp::StreamID(0, zarp::t_video));
        encoder.addStream(nullptr, const_cast<uint8_t*>(data), size, ++mSequence, nullptr);
        zarp::StreamBundle bundle(zarp::videoChannel, mSequence, timestampMs, zarp::StreamBundle::kKind,
                                  {encoder.currentStream});
        std::vector<uint8_t> block = bundle.serialise();
        zarp::SeagullCodeSymbolPacket packet(block.data(), static_cast<int32_t>(block.size()),
                                             zarp::BasicPacketHeader(zarp::StreamBundle::kKind, zarp::videoChannel, 77),
                                             zarp::SeagullCodeSymbolHeader(mSequence));
        uint32_t length = 0;
        float factor = 0;
        for (uint8_t* symbol : mFec.encode(&packet, length, factor)) {
            run_encrypt_decrypt(symbol, length, mKey.data(), static_cast<unsigned>(mKey.size()), 16);
            ++datagrams;
        }
        out.push_back(SteadyClock::now());
    }

    size_t datagrams = 0;
    std::vector<SteadyClock::time_point> out; // when each unit's datagrams were made

private:
    std::vector<uint8_t> mKey;
    zarp::SeagullEncoder mFec;
    uint16_t mSequence = 0;
};

// The last run's gaps between units leaving, per side, in microseconds.
std::vector<double> gOurGaps, gTransportGaps;

std::vector<double> gaps(const std::vector<SteadyClock::time_point>& at)
{
    std::vector<double> out;
    for (size_t i = 1; i < at.size(); ++i)
        out.push_back(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count());
    std::sort(out.begin(), out.end());
    return out;
}

// Ours: frames through the assembler and the valve (released back to back)
// into a copy of each unit, or into the transport's send; the run ends when
// the last unit is out.
bool road(bool mapped, int frames, SideBySide::Cost& cost, TransportSend* transport = nullptr)
{
    const auto& source = stream();
    std::vector<uint8_t> out(8 << 20);
    std::atomic<int> released{0};
    BufferValve valve;
    valve.setReleaseCallback([&](const uint8_t* data, int size, uint64_t timestamp) {
        if (transport)
            (*transport)(data, size, static_cast<uint32_t>(timestamp));
        else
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

// The transport alone: the same access units (as the assembler makes them,
// cut once beforehand) through the same send.
bool transportOnly(const std::vector<std::vector<uint8_t>>& units, int frames, SideBySide::Cost& cost,
                   TransportSend& transport)
{
    const double cpu0 = processCpuSeconds();
    const auto wall0 = SteadyClock::now();
    for (int i = 0; i < frames; ++i) {
        const auto& unit = units[i % units.size()];
        transport(unit.data(), static_cast<int>(unit.size()), static_cast<uint32_t>(1000 + i));
    }
    cost.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
    cost.cpuSeconds = processCpuSeconds() - cpu0;
    return true;
}

// The access units the road releases for the stream, in order.
const std::vector<std::vector<uint8_t>>& roadUnits()
{
    static const std::vector<std::vector<uint8_t>> units = [] {
        std::vector<std::vector<uint8_t>> collected;
        std::mutex mutex;
        BufferValve valve;
        valve.setReleaseCallback([&](const uint8_t* data, int size, uint64_t) {
            std::lock_guard<std::mutex> lock(mutex);
            collected.emplace_back(data, data + size);
        });
        valve.setFrameRate(-1);
        ValveSender sender(valve);
        AccessUnitAssembler assembler(sender);
        const auto& source = stream();
        for (size_t i = 0; i < source.size(); ++i) {
            while (valve.queued() >= BufferValve::kMaxQueued - 1)
                std::this_thread::yield();
            Fd none;
            assembler.handleVideoData(none, source[i].bytes.data(), 0, static_cast<unsigned>(source[i].bytes.size()),
                                      1000 + i);
        }
        AccessUnitBuffers last;
        static const uint8_t kEnd[] = {0, 0, 0, 1, 0x41, 0};
        last.add(SharedBufferView::borrowBytes(kEnd, sizeof kEnd));
        valve.push(last, 1);
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (collected.size() >= source.size())
                    break;
            }
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(mutex);
        collected.resize(source.size());
        return collected;
    }();
    return units;
}

// Peer frames in (as bytes) -> access units -> valve -> the transport's
// send, against the transport's send of the same units: the rate, the
// ratio, our own cost per unit (the difference) and the gaps between units
// leaving each side.
void BM_VideoRoadToDatagrams(benchmark::State& state)
{
    if (stream().empty() || roadUnits().empty()) {
        state.SkipWithError("gst-launch-1.0 did not encode the stream");
        return;
    }
    constexpr int kShort = 100, kLong = 600;
    std::vector<double> ourP50, ourP99, transportP50, transportP99;
    SideBySide::compare(
        state, kShort, kLong,
        [&](int n, SideBySide::Cost& c) {
            TransportSend transport;
            const bool ok = road(false, n, c, &transport);
            if (n == kLong) {
                const std::vector<double> g = gaps(transport.out);
                ourP50.push_back(percentile(g, 0.5));
                ourP99.push_back(percentile(g, 0.99));
            }
            return ok;
        },
        [&](int n, SideBySide::Cost& c) {
            TransportSend transport;
            const bool ok = transportOnly(roadUnits(), n, c, transport);
            if (n == kLong) {
                const std::vector<double> g = gaps(transport.out);
                transportP50.push_back(percentile(g, 0.5));
                transportP99.push_back(percentile(g, 0.99));
            }
            return ok;
        });
    state.counters["ours_gap_p50_us"] = SideBySide::median(ourP50);
    state.counters["ours_gap_p99_us"] = SideBySide::median(ourP99);
    state.counters["transport_gap_p50_us"] = SideBySide::median(transportP50);
    state.counters["transport_gap_p99_us"] = SideBySide::median(transportP99);
    state.counters["units_per_s_ours"] = 1e6 / std::max(1e-9, state.counters["ours_wall_us"].value);
    state.counters["units_per_s_transport"] = 1e6 / std::max(1e-9, state.counters["peer_wall_us"].value);
    state.counters["own_cost_us"] = state.counters["ours_wall_us"].value - state.counters["peer_wall_us"].value;
    // On a loaded machine the processor time is the steadier measure.
    state.counters["own_cpu_us"] = state.counters["ours_cpu_us"].value - state.counters["peer_cpu_us"].value;
}
BENCHMARK(BM_VideoRoadToDatagrams)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
