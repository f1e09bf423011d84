// Finds the encoder's block seeds and prints the seed table source
// (lt_seed_table.cpp) on standard output.
//
// A block seed decides the sequence of symbol seeds a block's code symbols
// carry. For every k the lookup can reach, candidate seeds are tried in a
// fixed order and the first whose first k code symbols decode the block by
// peeling (no loss, no overhead) is kept, as the rows that come with the
// protocol do. Where no candidate within the budget manages that (large k,
// where LT codes need some overhead), the candidate that decodes from the
// shortest run of first symbols is kept. Rows given with the protocol are
// kept as they are; entries the lookup never reads hold the default seed.
//
// Usage: lt_seed_search [threads] > lt_seed_table.cpp   (takes minutes)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "zarp/transport/lt_random.h"
#include "zarp/transport/lt_seed_table.h"

using namespace zarp;

namespace {

constexpr uint32_t kMaxSearchK = 1999;

// How many code symbols, taken in order from a block seed, decode k sources
// by peeling; 0 when more than limit would be needed.
uint32_t decodingPrefix(uint32_t blockSeed, uint32_t k, uint32_t limit, const robust_soliton_distribution& degrees) {
  consistent_uniform_int_distribution range(1, k);
  Mt19937 seeds(blockSeed);
  SourceBits chosen;
  chosen.resize(k + 1);
  std::vector<uint32_t> neighbours;
  // Each pending symbol: undecoded degree and the XOR of its undecoded
  // neighbour indexes (its last neighbour once the degree is 1).
  std::vector<uint32_t> degree, indexXor;
  std::vector<std::vector<uint32_t>> waiting(k + 1);
  std::vector<char> decoded(k + 1, 0);
  std::vector<uint32_t> ripple;
  uint32_t decodedCount = 0;
  for (uint32_t n = 1; n <= limit; ++n) {
    uint16_t s = uint16_t(seeds());
    drawSymbol(s, degrees, range, chosen, neighbours);
    uint32_t id = uint32_t(degree.size());
    uint32_t d = 0, x = 0;
    for (uint32_t j : neighbours) {
      if (decoded[j]) continue;
      ++d;
      x ^= j;
      waiting[j].push_back(id);
    }
    degree.push_back(d);
    indexXor.push_back(x);
    if (d == 1) ripple.push_back(id);
    while (!ripple.empty()) {
      uint32_t sym = ripple.back();
      ripple.pop_back();
      if (degree[sym] != 1) continue;
      uint32_t src = indexXor[sym];
      degree[sym] = 0;
      if (decoded[src]) continue;
      decoded[src] = 1;
      ++decodedCount;
      for (uint32_t t : waiting[src]) {
        if (degree[t] <= 1) continue;
        --degree[t];
        indexXor[t] ^= src;
        if (degree[t] == 1) ripple.push_back(t);
      }
      waiting[src].clear();
    }
    if (decodedCount == k) return n;
  }
  return 0;
}

struct Found {
  uint32_t seed;
  uint32_t prefix;
};

Found searchK(uint32_t k) {
  robust_soliton_distribution degrees(k);
  Mt19937 candidates(0x5eed0000u ^ k);
  uint32_t budget = std::clamp<uint32_t>(200000u / k, 8u, 4000u);
  Found best{kDefaultBlockSeed, 0};
  uint32_t limit = 2 * k + 8;
  for (uint32_t trial = 0; trial < budget; ++trial) {
    uint32_t seed = candidates();
    uint32_t prefix = decodingPrefix(seed, k, best.prefix ? best.prefix - 1 : limit, degrees);
    if (prefix && (!best.prefix || prefix < best.prefix)) best = {seed, prefix};
    if (best.prefix == k) break;
  }
  return best;
}

void printTable(const char* name, uint32_t size, uint32_t lookupMax, const std::vector<Found>& found,
                const std::map<uint32_t, uint32_t>& given) {
  std::printf("const uint32_t %sData[%u] = {\n", name, size);
  for (uint32_t k = 1; k <= size; ++k) {
    uint32_t seed = kDefaultBlockSeed;
    auto g = given.find(k);
    if (g != given.end()) {
      seed = g->second;
    } else if (k <= lookupMax && k <= kMaxSearchK) {
      seed = found[k].seed;
    }
    std::printf("%s0x%08x,%s", (k - 1) % 6 == 0 ? "    " : " ", seed, k % 6 == 0 || k == size ? "\n" : "");
  }
  std::printf("};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? unsigned(std::atoi(argv[1])) : 3u;
  std::vector<Found> found(kMaxSearchK + 1);
  std::atomic<uint32_t> next{1};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) {
    pool.emplace_back([&] {
      for (uint32_t k; (k = next.fetch_add(1)) <= kMaxSearchK;) found[k] = searchK(k);
    });
  }
  for (auto& t : pool) t.join();

  uint32_t zeroOverhead = 0, worstK = 0;
  double worstRatio = 0;
  for (uint32_t k = 1; k <= kMaxSearchK; ++k) {
    if (found[k].prefix == k) ++zeroOverhead;
    double ratio = found[k].prefix ? double(found[k].prefix) / k : 99.0;
    if (ratio > worstRatio) worstRatio = ratio, worstK = k;
  }
  std::fprintf(stderr, "k with a zero-overhead seed: %u of %u; worst prefix/k %.3f at k=%u\n", zeroOverhead,
               kMaxSearchK, worstRatio, worstK);
  uint32_t firstAbove = 0;
  for (uint32_t k = 1; k <= kMaxSearchK && !firstAbove; ++k)
    if (found[k].prefix != k) firstAbove = k;
  std::fprintf(stderr, "first k without one: %u\n", firstAbove);

  std::printf("// Generated by lib/zarp/transport/tools/lt_seed_search.cpp; do not edit.\n");
  std::printf("// Each entry is a block seed whose first code symbols decode the block with no\n");
  std::printf("// loss: the first k of them where the search found such a seed (every k up to\n");
  std::printf("// %u), else the shortest run it found.\n", firstAbove ? firstAbove - 1 : kMaxSearchK);
  std::printf("#include \"zarp/transport/lt_seed_table.h\"\n\nnamespace zarp {\nnamespace {\n\n");
  printTable("factor3_5", 830, 830, found, {{1, 0x8d33ce6eu}, {2, 0x70040c47u}, {3, 0xf529c1bau}});
  printTable("factor5", 87, 86, found, {{1, 0x0424aeb3u}, {2, 0x3bdd81f0u}, {3, 0xf7a6b629u}});
  printTable("factor10", 10, 10, found, {{1, 0x41aa867du}, {2, 0xf0c6ff83u}, {3, 0x8f6e2ebeu}});
  printTable("factor3", 6000, 1999, found, {{11, 0x914bb169u}, {12, 0x11a70934u}, {13, 0x7f3d2348u}});
  printTable("factor2", 2000, 1999, found, {{21, 0xb39803e5u}, {22, 0xf94a6653u}, {23, 0x4db70a0fu}});
  printTable("factor1_5And1_7", 2001, 1999, found, {});
  printTable("factor1_3", 2000, 1999, found, {{1, 0x2f53a08au}, {2, 0xe049d87du}, {3, 0x24959328u}});
  std::printf("}  // namespace\n\n");
  std::printf("const SeedSubTable kSeedsFactor3_5{factor3_5Data, 830, 830};\n");
  std::printf("const SeedSubTable kSeedsFactor5{factor5Data, 87, 86};\n");
  std::printf("const SeedSubTable kSeedsFactor10{factor10Data, 10, 10};\n");
  std::printf("const SeedSubTable kSeedsFactor3{factor3Data, 6000, 1999};\n");
  std::printf("const SeedSubTable kSeedsFactor2{factor2Data, 2000, 1999};\n");
  std::printf("const SeedSubTable kSeedsFactor1_5And1_7{factor1_5And1_7Data, 2001, 1999};\n");
  std::printf("const SeedSubTable kSeedsFactor1_3{factor1_3Data, 2000, 1999};\n\n");
  std::printf("}  // namespace zarp\n");
  return 0;
}
