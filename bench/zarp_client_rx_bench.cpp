// The ZARP client's receive path: what a datagram costs from the socket's
// bytes to a queued bundle (decipher, packet, session checks, the endpoint's
// fountain decoding and decoder statistics, the ordered queue), side by side
// with the transport's raw decode of the same datagrams (decipher, packet,
// fountain decoder); and the steadiness of delivery of a 60 fps stream:
// the gaps between deliveries, p50 and p99 of their distance from 16.7 ms.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zarp/client/zarp_client.h"
#include "zarp/transport/clock_source.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/packet_factory.h"
#include "zarp/transport/seagull_codec.h"
#include "zarp_wire.h"

namespace {

constexpr uint32_t kZarpID = 77;
constexpr size_t kFrameBytes = 24000; // a 60 fps 1080p P-frame of ~11 Mbit/s
// Bundles fed ahead of the client's deliveries, well below its queue's cap.
constexpr size_t kInFlight = 120;

std::vector<uint8_t> sessionKey()
{
    std::vector<uint8_t> key(1100);
    std::mt19937 random(3);
    for (auto& b : key)
        b = uint8_t(random());
    return key;
}

std::string base64(const std::vector<uint8_t>& bytes)
{
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        uint32_t g = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += a[(g >> s) & 63];
    }
    return out; // 1100 bytes: the last two are left out, 1098 remain
}

// The enciphered datagrams of one video bundle, as the sender puts them on
// the wire.
std::vector<std::vector<uint8_t>> bundleDatagrams(uint16_t sequence, uint32_t timestampMs,
                                                  const std::vector<uint8_t>& key)
{
    std::vector<uint8_t> frame(kFrameBytes);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 7 + sequence);
    return benchwire::encipheredBundle(frame.data(), frame.size(), sequence, timestampMs, kZarpID, key);
}

sockaddr_in serverAddress()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(zarp::kZarpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void perDatagram(benchmark::State& state, size_t datagrams)
{
    state.counters["datagrams/s"] = benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate);
    state.counters["ns/datagram"] = benchmark::Counter(double(datagrams),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Decipher, packet, fountain decoder: the transport alone.
void BM_RawDecode(benchmark::State& state)
{
    const std::vector<uint8_t> key = sessionKey();
    uint16_t sequence = 0;
    size_t datagrams = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto wire = bundleDatagrams(++sequence, zarp::ZARPClockSource::nowMs(), key);
        state.ResumeTiming();
        datagrams += benchwire::decodeBundle(wire, key, true, [](auto&& block) { benchmark::DoNotOptimize(block); });
    }
    perDatagram(state, datagrams);
}

struct CountingDelegate : zarp::ZARPClientDelegate {
    void didReceive(std::unique_ptr<zarp::StreamBundle> bundle) override
    {
        const uint64_t now = zarp::ZARPClockSource::monotonicNs();
        bundle->releaseStreams();
        std::lock_guard<std::mutex> lock(mutex);
        deliveredNs.push_back(now);
    }
    size_t delivered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveredNs.size();
    }
    // The count once it reaches `expected`, or once it has not moved for
    // `quiet` (the client dropped the rest).
    size_t awaitDeliveries(size_t expected, std::chrono::milliseconds quiet = std::chrono::seconds(5))
    {
        size_t count = delivered();
        auto moved = std::chrono::steady_clock::now();
        while (count < expected && std::chrono::steady_clock::now() - moved < quiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const size_t latest = delivered();
            if (latest != count) {
                count = latest;
                moved = std::chrono::steady_clock::now();
            }
        }
        return count;
    }
    std::mutex mutex; // guards deliveredNs
    std::vector<uint64_t> deliveredNs;
};

// A client with a session towards 127.0.0.1, connected as the watchdog
// would make it.
std::unique_ptr<zarp::ZARPClient> connectedClient(CountingDelegate& delegate, const std::vector<uint8_t>& key)
{
    auto client = std::make_unique<zarp::ZARPClient>(&delegate, nullptr, 10, "lo", "");
    if (!client->startClient(24, kZarpID, "127.0.0.1", base64(key), "none", 1, 120, 255, true, "", zarp::kZarpPort))
        return nullptr;
    client->didConnect(kZarpID);
    return client;
}

// The same datagrams through the client's receive entry.
void BM_ClientReceivePath(benchmark::State& state)
{
    const std::vector<uint8_t> key = sessionKey();
    CountingDelegate delegate;
    auto client = connectedClient(delegate, key);
    if (!client) {
        state.SkipWithError("the client did not start");
        return;
    }
    const sockaddr_in from = serverAddress();
    uint16_t sequence = 0;
    size_t datagrams = 0, fed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The client drops its whole queue at 180 bundles: the feed waits
        // (untimed) for deliveries whenever it is kInFlight ahead of them.
        if (fed - delegate.delivered() >= kInFlight)
            delegate.awaitDeliveries(fed - kInFlight / 2);
        auto wire = bundleDatagrams(++sequence, zarp::ZARPClockSource::nowMs(), key);
        state.ResumeTiming();
        for (auto& d : wire) {
            client->networkUDPDidReceivePacket(d.data(), int(d.size()), from, 0, zarp::ZARPClockSource::nowMs());
            ++datagrams;
        }
        ++fed;
    }
    // Every bundle must come out of the client: one it dropped on the way
    // is work the path skipped, and its time would read as a fast one.
    const size_t sent = size_t(state.iterations());
    const size_t delivered = delegate.awaitDeliveries(sent);
    state.counters["delivered"] = double(delivered);
    if (delivered < sent) {
        state.SkipWithError(
            ("the client delivered " + std::to_string(delivered) + " of " + std::to_string(sent) + " bundles").c_str());
        return;
    }
    perDatagram(state, datagrams);
}

// A 60 fps stream offered in real time; the gaps between deliveries.
void BM_DeliveryJitter60fps(benchmark::State& state)
{
    const std::vector<uint8_t> key = sessionKey();
    const sockaddr_in from = serverAddress();
    const uint64_t frameNs = 16666667;
    std::vector<double> offsetsMs;
    for (auto _ : state) {
        CountingDelegate delegate;
        auto client = connectedClient(delegate, key);
        if (!client) {
            state.SkipWithError("the client did not start");
            return;
        }
        const uint64_t begin = zarp::ZARPClockSource::monotonicNs();
        for (uint16_t i = 1; i <= 300; ++i) {
            auto wire = bundleDatagrams(i, zarp::ZARPClockSource::nowMs(), key);
            for (auto& d : wire)
                client->networkUDPDidReceivePacket(d.data(), int(d.size()), from, 0, zarp::ZARPClockSource::nowMs());
            const uint64_t due = begin + i * frameNs;
            const uint64_t now = zarp::ZARPClockSource::monotonicNs();
            if (due > now)
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        client.reset();
        std::lock_guard<std::mutex> lock(delegate.mutex);
        for (size_t i = 1; i < delegate.deliveredNs.size(); ++i)
            offsetsMs.push_back(
                std::abs(double(delegate.deliveredNs[i] - delegate.deliveredNs[i - 1]) - double(frameNs)) / 1e6);
        state.counters["delivered"] = double(delegate.deliveredNs.size());
        if (delegate.deliveredNs.size() < 300) {
            state.SkipWithError("the client delivered fewer than the 300 bundles offered");
            return;
        }
    }
    std::sort(offsetsMs.begin(), offsetsMs.end());
    if (!offsetsMs.empty()) {
        state.counters["jitter_p50_ms"] = offsetsMs[offsetsMs.size() / 2];
        state.counters["jitter_p99_ms"] = offsetsMs[std::min(offsetsMs.size() - 1, offsetsMs.size() * 99 / 100)];
    }
}

} // namespace

BENCHMARK(BM_RawDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientReceivePath)->Unit(benchmark::kMicrosecond);
// Raw again after the client: the two sides interleaved in one run.
void BM_RawDecodeAgain(benchmark::State& state)
{
    BM_RawDecode(state);
}
BENCHMARK(BM_RawDecodeAgain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeliveryJitter60fps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
