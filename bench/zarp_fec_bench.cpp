// The fountain code against Debian's Cauchy Reed-Solomon (libcm256cc) and
// RaptorQ (liblcrq) on the same data, with memcpy as the limit: encode at
// 20 % repair for both; decode with both codes at the protocol's overhead
// and the same 10 % loss, LT with the neighbour lists the process keeps per
// block size and, as for the first block of a size, without; and whether a
// 1 MB bundle survives 20 % random loss. Also the datagram cipher against
// memcpy. bench/fec_compare.py runs the LT and cm256 pairs interleaved and
// prints medians, spread and ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <cm256cc/cm256.h>
extern "C" {
#include <lcrq.h>
}

#include "zarp/transport/lt_decoder.h"
#include "zarp/transport/lt_encoder.h"
#include "zarp/transport/packet_cipher.h"

namespace {

using namespace zarp;

constexpr uint32_t kSymbol = 1024;
constexpr uint8_t kHeader[8] = {0x30, 0, 0, 1, 0, 1, 0, 0};

std::vector<uint8_t> data(size_t n)
{
    std::vector<uint8_t> d(n);
    std::mt19937 rng(7);
    for (auto& b : d)
        b = uint8_t(rng());
    return d;
}

// cm256 takes at most 256 blocks (originals + recovery): big blocks are cut
// into groups of at most `originals` sources, each with its own recovery.
struct Cm256Layout {
    int groups, originals, recovery;
};
Cm256Layout cm256Layout(int k, double repair)
{
    int perGroup = int(256 / (1.0 + repair));
    int groups = (k + perGroup - 1) / perGroup;
    int originals = (k + groups - 1) / groups;
    return {groups, originals, std::max(1, int(originals * repair + 0.5))};
}

// cm256's recovery blocks for a block cut into the layout's groups.
std::vector<std::vector<uint8_t>> cm256Recovery(CM256& cm, const std::vector<uint8_t>& block, const Cm256Layout& layout)
{
    const int k = int(block.size() / kSymbol);
    std::vector<std::vector<uint8_t>> recovery(size_t(layout.groups));
    std::vector<CM256::cm256_block> blocks(size_t(layout.originals));
    for (int g = 0; g < layout.groups; ++g) {
        const int first = g * layout.originals, count = std::min(layout.originals, k - first);
        CM256::cm256_encoder_params params{count, layout.recovery, int(kSymbol)};
        for (int i = 0; i < count; ++i)
            blocks[size_t(i)] = {const_cast<uint8_t*>(block.data()) + size_t(first + i) * kSymbol, uint8_t(i)};
        recovery[size_t(g)].resize(size_t(layout.recovery) * kSymbol);
        cm.cm256_encode(params, blocks.data(), recovery[size_t(g)].data());
    }
    return recovery;
}

void setBytes(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_Memcpy(benchmark::State& state)
{
    auto src = data(size_t(state.range(0)));
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, src.size());
}

void BM_LtEncode(benchmark::State& state)
{
    auto block = data(size_t(state.range(0)));
    for (auto _ : state) {
        auto r = encodeBlock(block.data(), uint32_t(block.size()), kHeader, 8, FecPlan{1.2f, kDefaultBlockSeed});
        benchmark::DoNotOptimize(r.packets.data());
    }
    setBytes(state, block.size());
}

void BM_Cm256Encode(benchmark::State& state)
{
    auto block = data(size_t(state.range(0)));
    int k = int(block.size() / kSymbol);
    Cm256Layout layout = cm256Layout(k, 0.2);
    CM256 cm;
    std::vector<uint8_t> recovery(size_t(layout.recovery) * kSymbol);
    std::vector<CM256::cm256_block> originals(size_t(layout.originals));
    for (auto _ : state) {
        for (int g = 0; g < layout.groups; ++g) {
            int first = g * layout.originals, count = std::min(layout.originals, k - first);
            CM256::cm256_encoder_params params{count, layout.recovery, int(kSymbol)};
            for (int i = 0; i < count; ++i) {
                originals[size_t(i)].Block = block.data() + size_t(first + i) * kSymbol;
                originals[size_t(i)].Index = uint8_t(i);
            }
            cm.cm256_encode(params, originals.data(), recovery.data());
        }
        benchmark::DoNotOptimize(recovery.data());
    }
    setBytes(state, block.size());
}

void BM_RaptorQEncode(benchmark::State& state)
{
    auto block = data(size_t(state.range(0)));
    std::vector<uint8_t> symbols;
    for (auto _ : state) {
        rq_t* rq = rq_init(block.size(), kSymbol);
        rq_encode(rq, block.data(), block.size());
        uint32_t n = uint32_t(rq_KP(rq) * 12 / 10);
        symbols.resize(size_t(n) * kSymbol);
        for (uint32_t i = 0; i < n; ++i) {
            rq_pid_t pid = rq_pidsetesi(0u, i);
            rq_symbol(rq, &pid, symbols.data() + size_t(i) * kSymbol, 0);
        }
        rq_free(rq);
        benchmark::DoNotOptimize(symbols.data());
    }
    setBytes(state, block.size());
}

// Decode at equal reception overhead: both codes send n = k x F packets,
// F the factor of the protocol's plan for the block (2 for 42 KB and 1 MB),
// and both lose the same random 10 % of what was sent. LT takes the
// survivors in a shuffled order until the block completes; cm256 (groups of
// at most 256 blocks, each with recovery at the same factor) takes its
// surviving originals and as many surviving recovery blocks as it lost.
struct LossPattern {
    std::vector<char> lost; // per packet sent
};
LossPattern tenPercentLoss(size_t sent, uint32_t seed)
{
    LossPattern p;
    p.lost.assign(sent, 0);
    std::vector<size_t> order(sent);
    for (size_t i = 0; i < sent; ++i)
        order[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < sent / 10; ++i)
        p.lost[order[i]] = 1;
    return p;
}

// Each iteration takes the next of a few loss patterns (and, for LT, arrival
// orders), the same patterns for both codes.
constexpr uint32_t kPatterns = 16;

float planFactor(size_t bytes)
{
    return fecPlan(uint32_t((bytes + kSymbol - 1) / kSymbol), false, 0.0).factor;
}

// keptLists false: the process's table for k is first filled with other
// symbols, so every symbol's neighbours are drawn as they come, as for the
// first block of a size the process has not met.
void ltDecode(benchmark::State& state, bool keptLists)
{
    auto block = data(size_t(state.range(0)));
    seagull_encoder_api api;
    auto r = api.encode(block.data(), uint32_t(block.size()), kHeader, 8);
    std::shared_ptr<const LtTables> tables = ltTables(uint32_t(block.size() / kSymbol));
    if (!keptLists) {
        std::vector<char> used(65536, 0);
        for (uint8_t* p : r.packets)
            used[size_t(p[10] << 8 | p[11])] = 1;
        for (uint32_t seed = 0; seed < 65536; ++seed) {
            if (!used[seed] && !tables->find(uint16_t(seed)))
                break;
        }
        for (uint8_t* p : r.packets) {
            if (tables->find(uint16_t(p[10] << 8 | p[11]))) {
                state.SkipWithError("a symbol of the block is kept");
                return;
            }
        }
    }
    std::vector<std::vector<uint8_t*>> arrivals(kPatterns);
    for (uint32_t n = 0; n < kPatterns; ++n) {
        LossPattern loss = tenPercentLoss(r.packets.size(), n);
        for (size_t i = 0; i < r.packets.size(); ++i)
            if (!loss.lost[i])
                arrivals[n].push_back(r.packets[i]);
        std::mt19937 rng(100 + n);
        std::shuffle(arrivals[n].begin(), arrivals[n].end(), rng);
    }
    int64_t completed = 0, taken = 0;
    uint32_t pattern = 0;
    // Each packet is first received into one datagram buffer, as from the
    // socket; cm256 below copies each block it takes once too.
    std::vector<uint8_t> datagram(r.packetLength);
    for (auto _ : state) {
        seagull_decoder_api decoder;
        int done = 0;
        uint8_t* out = nullptr;
        uint32_t length = 0;
        for (uint8_t* p : arrivals[pattern++ % kPatterns]) {
            ++taken;
            std::memcpy(datagram.data(), p, r.packetLength);
            decoder.receive_packet(datagram.data(), r.packetLength, 8, 0, 1, done, out, length);
            if (done)
                break;
        }
        completed += done;
        benchmark::DoNotOptimize(out);
    }
    double k = double(block.size() / kSymbol);
    state.counters["completed"] = benchmark::Counter(double(completed) / double(state.iterations()));
    state.counters["factor"] = r.factor;
    state.counters["taken_per_k"] = double(taken) / double(state.iterations()) / k;
    setBytes(state, block.size());
}

void BM_LtDecode10(benchmark::State& state)
{
    ltDecode(state, true);
}
void BM_LtDecode10Unkept(benchmark::State& state)
{
    ltDecode(state, false);
}

void BM_Cm256Decode10(benchmark::State& state)
{
    auto block = data(size_t(state.range(0)));
    int k = int(block.size() / kSymbol);
    double repair = planFactor(block.size()) - 1.0;
    Cm256Layout layout = cm256Layout(k, repair);
    CM256 cm;
    const auto recovery = cm256Recovery(cm, block, layout);
    std::vector<CM256::cm256_block> blocks(size_t(layout.originals));
    // Packets sent: per group its originals, then its recovery blocks.
    size_t sent = size_t(k) + size_t(layout.groups) * size_t(layout.recovery);
    // Per pattern and group, the blocks the decoder is handed: surviving
    // originals in place, each lost one replaced by the next surviving
    // recovery block.
    struct Slot {
        const uint8_t* bytes;
        uint8_t index;
    };
    std::vector<std::vector<std::vector<Slot>>> plans(kPatterns);
    bool decodable = true;
    for (uint32_t n = 0; n < kPatterns; ++n) {
        LossPattern loss = tenPercentLoss(sent, n);
        auto& plan = plans[n];
        plan.resize(size_t(layout.groups));
        size_t packet = 0;
        for (int g = 0; g < layout.groups; ++g) {
            int first = g * layout.originals, count = std::min(layout.originals, k - first);
            std::vector<int> missing;
            for (int i = 0; i < count; ++i, ++packet) {
                if (loss.lost[packet])
                    missing.push_back(i);
                else
                    plan[size_t(g)].push_back({block.data() + size_t(first + i) * kSymbol, uint8_t(i)});
            }
            size_t m = 0;
            for (int j = 0; j < layout.recovery; ++j, ++packet) {
                if (loss.lost[packet] || m == missing.size())
                    continue;
                plan[size_t(g)].push_back({recovery[size_t(g)].data() + size_t(j) * kSymbol, uint8_t(count + j)});
                ++m;
            }
            decodable = decodable && m == missing.size();
        }
    }
    std::vector<uint8_t> received(size_t(layout.originals) * kSymbol);
    uint32_t pattern = 0;
    for (auto _ : state) {
        const auto& plan = plans[pattern++ % kPatterns];
        for (int g = 0; g < layout.groups; ++g) {
            int count = int(plan[size_t(g)].size());
            CM256::cm256_encoder_params params{count, layout.recovery, int(kSymbol)};
            // Every block taken is received once, into the decoder's buffer.
            for (int i = 0; i < count; ++i) {
                uint8_t* slot = received.data() + size_t(i) * kSymbol;
                std::memcpy(slot, plan[size_t(g)][size_t(i)].bytes, kSymbol);
                blocks[size_t(i)] = {slot, plan[size_t(g)][size_t(i)].index};
            }
            cm.cm256_decode(params, blocks.data());
        }
        benchmark::DoNotOptimize(received.data());
    }
    state.counters["completed"] = decodable ? 1.0 : 0.0;
    state.counters["factor"] = 1.0 + double(layout.recovery) / double(layout.originals);
    state.counters["taken_per_k"] = 1.0;
    setBytes(state, block.size());
}

void BM_RaptorQDecode10(benchmark::State& state)
{
    auto block = data(size_t(state.range(0)));
    rq_t* rq = rq_init(block.size(), kSymbol);
    rq_encode(rq, block.data(), block.size());
    uint32_t kp = rq_KP(rq), n = kp * 12 / 10;
    std::vector<uint8_t> symbols(size_t(n) * kSymbol);
    std::vector<uint32_t> esi(n);
    for (uint32_t i = 0; i < n; ++i) {
        rq_pid_t pid = rq_pidsetesi(0u, i);
        rq_symbol(rq, &pid, symbols.data() + size_t(i) * kSymbol, 0);
        esi[i] = i;
    }
    rq_free(rq);
    uint32_t lost = kp / 10;
    std::vector<uint8_t> work, out(size_t(kp) * kSymbol);
    int64_t completed = 0;
    for (auto _ : state) {
        rq_t* dec = rq_init(block.size(), kSymbol);
        work.assign(symbols.begin() + long(lost) * kSymbol, symbols.end());
        completed += rq_decode(dec, out.data(), work.data(), esi.data() + lost, n - lost) == 0;
        rq_free(dec);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["completed"] = benchmark::Counter(double(completed) / double(state.iterations()));
    setBytes(state, block.size());
}

// One bundle sent with cm256: every packet (each group's originals, then its
// recovery blocks) lost with the share given, the survivors received into a
// decoder buffer and each group decoded for real; true when what comes out
// is the block, byte for byte.
bool cm256Survives(CM256& cm, const std::vector<uint8_t>& block, const Cm256Layout& layout,
                   const std::vector<std::vector<uint8_t>>& recovery, double lossShare, std::mt19937& rng)
{
    const int k = int(block.size() / kSymbol);
    const size_t sent = size_t(k) + size_t(layout.groups) * size_t(layout.recovery);
    std::vector<size_t> order(sent);
    for (size_t i = 0; i < sent; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<char> lost(sent, 0);
    for (size_t i = 0; i < size_t(double(sent) * lossShare); ++i)
        lost[order[i]] = 1;
    std::vector<uint8_t> out(block.size());
    std::vector<uint8_t> received(size_t(layout.originals) * kSymbol);
    std::vector<CM256::cm256_block> blocks(size_t(layout.originals));
    size_t packet = 0;
    for (int g = 0; g < layout.groups; ++g) {
        const int first = g * layout.originals, count = std::min(layout.originals, k - first);
        int taken = 0;
        const auto take = [&](const uint8_t* bytes, int index) {
            uint8_t* slot = received.data() + size_t(taken) * kSymbol;
            std::memcpy(slot, bytes, kSymbol);
            blocks[size_t(taken++)] = {slot, uint8_t(index)};
        };
        for (int i = 0; i < count; ++i, ++packet)
            if (!lost[packet])
                take(block.data() + size_t(first + i) * kSymbol, i);
        for (int j = 0; j < layout.recovery; ++j, ++packet)
            if (!lost[packet] && taken < count)
                take(recovery[size_t(g)].data() + size_t(j) * kSymbol, count + j);
        if (taken < count)
            return false;
        CM256::cm256_encoder_params params{count, layout.recovery, int(kSymbol)};
        if (cm.cm256_decode(params, blocks.data()) != 0)
            return false;
        for (int i = 0; i < count; ++i)
            std::memcpy(out.data() + size_t(first + blocks[size_t(i)].Index) * kSymbol, blocks[size_t(i)].Block,
                        kSymbol);
    }
    return out == block;
}

// Share of 1 MB bundles that decode with 20 % of their packets lost at
// random: LT with the protocol's plan, cm256 in groups of at most 256 blocks
// with recovery at the same factor, both decoded for real and compared with
// what was sent.
void BM_OneMegabyteAt20PercentLoss(benchmark::State& state)
{
    auto block = data(1 << 20);
    const int trials = 20;
    double ltShare = 0, cmShare = 0;
    CM256 cm;
    for (auto _ : state) {
        std::mt19937 rng(11);
        seagull_encoder_api api;
        auto r = api.encode(block.data(), uint32_t(block.size()), kHeader, 8);
        int ltOk = 0, cmOk = 0;
        const int k = int(block.size() / kSymbol);
        const Cm256Layout layout = cm256Layout(k, double(r.factor) - 1.0);
        const auto recovery = cm256Recovery(cm, block, layout);
        for (int t = 0; t < trials; ++t) {
            std::vector<uint8_t*> arriving = r.packets;
            std::shuffle(arriving.begin(), arriving.end(), rng);
            arriving.resize(arriving.size() * 8 / 10);
            seagull_decoder_api decoder;
            int done = 0;
            uint8_t* out = nullptr;
            uint32_t length = 0;
            for (uint8_t* p : arriving) {
                decoder.receive_packet(p, r.packetLength, 8, 0, 1, done, out, length);
                if (done)
                    break;
            }
            ltOk += done == 1 && std::memcmp(out, block.data(), block.size()) == 0;
            cmOk += cm256Survives(cm, block, layout, recovery, 0.2, rng);
        }
        ltShare = double(ltOk) / trials;
        cmShare = double(cmOk) / trials;
    }
    state.counters["lt_decoded"] = ltShare;
    state.counters["cm256_decoded"] = cmShare;
}

void BM_CipherDatagram(benchmark::State& state)
{
    auto key = data(2048);
    auto datagram = data(size_t(state.range(0)));
    for (auto _ : state) {
        run_encrypt_decrypt(datagram.data(), uint32_t(datagram.size()), key.data(), unsigned(key.size()), 16);
        benchmark::DoNotOptimize(datagram.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, datagram.size());
}

constexpr int64_t k42KB = 42 * 1024, k1MB = 1 << 20;
// Sizes of their own for the decode without kept lists, whose tables it
// fills.
constexpr int64_t k43KB = 43 * 1024, k1MBAnd1KB = k1MB + 1024;

BENCHMARK(BM_Memcpy)->Arg(k42KB)->Arg(k1MB)->Arg(1036)->UseRealTime();
BENCHMARK(BM_LtEncode)->Arg(k42KB)->Arg(k1MB)->UseRealTime();
BENCHMARK(BM_Cm256Encode)->Arg(k42KB)->Arg(k1MB)->UseRealTime();
BENCHMARK(BM_RaptorQEncode)->Arg(k42KB)->Arg(k1MB)->UseRealTime();
BENCHMARK(BM_LtDecode10)->Arg(k42KB)->Arg(k1MB)->UseRealTime();
BENCHMARK(BM_LtDecode10Unkept)->Arg(k43KB)->Arg(k1MBAnd1KB)->UseRealTime();
BENCHMARK(BM_Cm256Decode10)->Arg(k42KB)->Arg(k1MB)->Arg(k43KB)->Arg(k1MBAnd1KB)->UseRealTime();
BENCHMARK(BM_RaptorQDecode10)->Arg(k42KB)->Arg(k1MB)->UseRealTime();
BENCHMARK(BM_OneMegabyteAt20PercentLoss)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CipherDatagram)->Arg(1036)->UseRealTime();

} // namespace
