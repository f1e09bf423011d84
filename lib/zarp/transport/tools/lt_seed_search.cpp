// Finds the encoder's block seeds and prints the seed table source
// (lt_seed_table.cpp) on standard output.
//
// A block seed decides the sequence of symbol seeds a block's code symbols
// carry. For every (factor, k) the lookup can reach, candidate seeds are
// tried in a fixed order. A candidate qualifies when, with nothing lost, the
// block decodes by peeling from the code symbols that leave at the start of
// the send window (the source count and five percent of the packets, as the
// packet container schedules them), so a clean link still has every frame
// whole early in its window. Of the qualifying candidates the first whose
// whole run of code symbols decodes under every one of a fixed set of 10 %
// random-loss patterns is kept, else the one that decodes under the most
// (ties: the shorter clean run); where even the first qualifying one
// decodes under none (a factor below what a tenth lost leaves room for),
// the shorter clean run decides. Decoding from the fewest first symbols
// alone says nothing of a lossy link: seeds chosen by that alone lost up to
// a fifth of their frames at 10 % loss, where others of the same k lose
// fewer than one in three hundred.
// Where no candidate within the budget qualifies (large k, where LT codes
// need more overhead), the candidate that decodes from the shortest run of
// first symbols is kept. Rows given with the protocol are kept as they are;
// entries the lookup never reads hold the default seed. The shared 1.5/1.7
// sub-table is searched for 1.5, the smaller of its factors.
//
// Usage: lt_seed_search [threads] > lt_seed_table.cpp   (takes minutes)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "zarp/transport/lt_random.h"
#include "zarp/transport/lt_seed_table.h"

using namespace zarp;

namespace {

constexpr uint32_t kMaxSearchK = 1999;
constexpr double kLossShare = 0.10;

// Peeling on the symbols' structure alone: each pending symbol's undecoded
// degree and the XOR of its undecoded neighbour indexes (its last neighbour
// once the degree is 1). Reused from block to block of one k.
class StructuralPeeler {
 public:
  explicit StructuralPeeler(uint32_t k) : k_(k), waiting_(k + 1), decoded_(k + 1, 0) {}

  void reset() {
    degree_.clear();
    indexXor_.clear();
    ripple_.clear();
    for (uint32_t j : touched_) {
      waiting_[j].clear();
      decoded_[j] = 0;
    }
    touched_.clear();
    decodedCount_ = 0;
  }

  // Adds one code symbol; true once every source is decoded.
  bool add(const std::vector<uint32_t>& neighbours) {
    uint32_t id = uint32_t(degree_.size());
    uint32_t d = 0, x = 0;
    for (uint32_t j : neighbours) {
      if (decoded_[j]) continue;
      ++d;
      x ^= j;
      if (waiting_[j].empty()) touched_.push_back(j);
      waiting_[j].push_back(id);
    }
    degree_.push_back(d);
    indexXor_.push_back(x);
    if (d == 1) ripple_.push_back(id);
    while (!ripple_.empty()) {
      uint32_t sym = ripple_.back();
      ripple_.pop_back();
      if (degree_[sym] != 1) continue;
      uint32_t src = indexXor_[sym];
      degree_[sym] = 0;
      if (decoded_[src]) continue;
      decoded_[src] = 1;
      touched_.push_back(src);
      ++decodedCount_;
      for (uint32_t t : waiting_[src]) {
        if (degree_[t] <= 1) continue;
        --degree_[t];
        indexXor_[t] ^= src;
        if (degree_[t] == 1) ripple_.push_back(t);
      }
      waiting_[src].clear();
    }
    return decodedCount_ == k_;
  }

 private:
  uint32_t k_;
  std::vector<uint32_t> degree_, indexXor_;
  std::vector<std::vector<uint32_t>> waiting_;
  std::vector<char> decoded_;
  std::vector<uint32_t> ripple_, touched_;
  uint32_t decodedCount_ = 0;
};

// The neighbour lists of the code symbols of one k, drawn once per symbol
// seed.
class SymbolLists {
 public:
  explicit SymbolLists(uint32_t k) : degrees_(k), range_(1, k), lists_(65536) { chosen_.resize(k + 1); }

  const std::vector<uint32_t>& of(uint16_t seed) {
    std::unique_ptr<std::vector<uint32_t>>& list = lists_[seed];
    if (!list) {
      list = std::make_unique<std::vector<uint32_t>>();
      drawSymbol(seed, degrees_, range_, chosen_, *list);
    }
    return *list;
  }

 private:
  robust_soliton_distribution degrees_;
  consistent_uniform_int_distribution range_;
  SourceBits chosen_;
  std::vector<std::unique_ptr<std::vector<uint32_t>>> lists_;
};

// The symbol seeds a block seed gives its n code symbols.
std::vector<uint16_t> symbolSeeds(uint32_t blockSeed, uint32_t n) {
  Mt19937 seeds(blockSeed);
  std::vector<uint16_t> out(n);
  for (uint16_t& s : out) s = uint16_t(seeds());
  return out;
}

// How many first code symbols decode k sources by peeling; 0 when more than
// limit would be needed.
uint32_t decodingPrefix(const std::vector<uint16_t>& seeds, uint32_t limit, SymbolLists& lists,
                        StructuralPeeler& peeler) {
  peeler.reset();
  for (uint32_t n = 1; n <= std::min<size_t>(limit, seeds.size()); ++n) {
    if (peeler.add(lists.of(seeds[n - 1]))) return n;
  }
  return 0;
}

// How many loss patterns judge a candidate: fewer for large k, whose
// candidates cost more and rarely fail at all.
uint32_t patternCountFor(uint32_t k) { return std::clamp<uint32_t>(100000u / k, 100u, 1000u); }

// Loss patterns: per pattern, whether each of n code symbols arrives.
std::vector<std::vector<char>> lossPatterns(uint32_t k, uint32_t n, uint32_t count) {
  std::mt19937_64 rng(0x1055ULL * 1000003ULL + k);
  std::bernoulli_distribution lost(kLossShare);
  std::vector<std::vector<char>> patterns(count, std::vector<char>(n));
  for (auto& pattern : patterns)
    for (auto& arrives : pattern) arrives = !lost(rng);
  return patterns;
}

// Patterns under which the block does not decode; counting stops above
// stopAbove.
uint32_t failuresUnderLoss(const std::vector<uint16_t>& seeds, SymbolLists& lists, StructuralPeeler& peeler,
                           const std::vector<std::vector<char>>& patterns, uint32_t stopAbove) {
  uint32_t failures = 0;
  for (const auto& pattern : patterns) {
    peeler.reset();
    bool decoded = false;
    for (size_t i = 0; i < seeds.size() && !decoded; ++i) {
      if (pattern[i]) decoded = peeler.add(lists.of(seeds[i]));
    }
    if (!decoded && ++failures > stopAbove) break;
  }
  return failures;
}

struct Found {
  uint32_t seed = kDefaultBlockSeed;
  uint32_t prefix = 0;     // first symbols that decode with no loss; 0: none found
  uint32_t failures = 0;   // of the loss patterns, when it qualified
  bool qualified = false;  // decodes from the symbols at the start of the window
};

Found searchK(uint32_t k, float factor) {
  const uint32_t n = codeSymbolCount(k, factor);
  // The packet container's first run: the source count and 5 % of n.
  const uint32_t early = uint32_t(float(n) / factor) + uint32_t(0.05 * n);
  SymbolLists lists(k);
  StructuralPeeler peeler(k);
  const uint32_t patternCount = patternCountFor(k);
  const auto patterns = lossPatterns(k, n, patternCount);
  Mt19937 candidates(0x5eed0000u ^ k);
  const uint32_t budget = std::clamp<uint32_t>(200000u / k, 8u, 4000u);
  Found best, shortest;
  for (uint32_t trial = 0; trial < budget; ++trial) {
    const uint32_t seed = candidates();
    const auto seeds = symbolSeeds(seed, n);
    uint32_t limit = shortest.prefix ? std::max(early, shortest.prefix - 1) : std::max(early, 2 * k + 8);
    const uint32_t prefix = decodingPrefix(seeds, limit, lists, peeler);
    if (prefix && (!shortest.prefix || prefix < shortest.prefix)) shortest = {seed, prefix, 0, false};
    if (!prefix || prefix > early) continue;
    // A factor whose code symbols, a tenth lost, decoded under no pattern
    // carries nothing at that loss: the clean run alone decides there.
    const bool lossDecides = !best.qualified || best.failures < patternCount;
    const uint32_t failures =
        lossDecides ? failuresUnderLoss(seeds, lists, peeler, patterns, best.qualified ? best.failures : patternCount)
                    : patternCount;
    if (!best.qualified || failures < best.failures || (failures == best.failures && prefix < best.prefix))
      best = {seed, prefix, failures, true};
    // Whole under every pattern: as good as the patterns can tell.
    if (best.failures == 0) break;
  }
  return best.qualified ? best : shortest;
}

struct SubTable {
  const char* name;
  float factor;
  uint32_t size, lookupMax;
  std::map<uint32_t, uint32_t> given;
  std::vector<Found> found;
};

void printTable(const SubTable& t) {
  std::printf("const uint32_t %sData[%u] = {\n", t.name, t.size);
  for (uint32_t k = 1; k <= t.size; ++k) {
    uint32_t seed = kDefaultBlockSeed;
    auto g = t.given.find(k);
    if (g != t.given.end()) {
      seed = g->second;
    } else if (k <= t.lookupMax && k <= kMaxSearchK) {
      seed = t.found[k].seed;
    }
    std::printf("%s0x%08x,%s", (k - 1) % 6 == 0 ? "    " : " ", seed, k % 6 == 0 || k == t.size ? "\n" : "");
  }
  std::printf("};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? unsigned(std::atoi(argv[1])) : 3u;
  std::vector<SubTable> tables = {
      {"factor3_5", 3.5f, 830, 830, {{1, 0x8d33ce6eu}, {2, 0x70040c47u}, {3, 0xf529c1bau}}, {}},
      {"factor5", 5.0f, 87, 86, {{1, 0x0424aeb3u}, {2, 0x3bdd81f0u}, {3, 0xf7a6b629u}}, {}},
      {"factor10", 10.0f, 10, 10, {{1, 0x41aa867du}, {2, 0xf0c6ff83u}, {3, 0x8f6e2ebeu}}, {}},
      {"factor3", 3.0f, 6000, 1999, {{11, 0x914bb169u}, {12, 0x11a70934u}, {13, 0x7f3d2348u}}, {}},
      {"factor2", 2.0f, 2000, 1999, {{21, 0xb39803e5u}, {22, 0xf94a6653u}, {23, 0x4db70a0fu}}, {}},
      {"factor1_5And1_7", 1.5f, 2001, 1999, {}, {}},
      {"factor1_3", 1.3f, 2000, 1999, {{1, 0x2f53a08au}, {2, 0xe049d87du}, {3, 0x24959328u}}, {}},
  };
  // Every (table, k) the lookup reads and the protocol does not give.
  std::vector<std::pair<size_t, uint32_t>> work;
  for (size_t t = 0; t < tables.size(); ++t) {
    tables[t].found.resize(kMaxSearchK + 1);
    for (uint32_t k = 1; k <= std::min(tables[t].lookupMax, kMaxSearchK); ++k)
      if (!tables[t].given.count(k)) work.push_back({t, k});
  }
  // The largest k first, so that the threads end together.
  std::sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < work.size();) {
        auto [table, k] = work[i];
        tables[table].found[k] = searchK(k, tables[table].factor);
      }
    });
  }
  for (auto& t : pool) t.join();

  for (const SubTable& t : tables) {
    uint32_t qualified = 0, searched = 0, worstK = 0;
    double worst = 0;
    for (uint32_t k = 1; k <= std::min(t.lookupMax, kMaxSearchK); ++k) {
      if (t.given.count(k)) continue;
      ++searched;
      const Found& f = t.found[k];
      if (!f.qualified) continue;
      ++qualified;
      double share = double(f.failures) / patternCountFor(k);
      if (share > worst) worst = share, worstK = k;
    }
    std::fprintf(stderr,
                 "%s: %u of %u k decode early with no loss, of them the worst share lost at 10 %%: %.3f at k=%u\n",
                 t.name, qualified, searched, worst, worstK);
  }

  std::printf("// Generated by lib/zarp/transport/tools/lt_seed_search.cpp; do not edit.\n");
  std::printf("// Each entry is a block seed whose code symbols decode the block with no loss\n");
  std::printf("// from those at the start of the send window and, of such seeds, decode under\n");
  std::printf("// the most 10 %% random-loss patterns (see the search for the rule).\n");
  std::printf("#include \"zarp/transport/lt_seed_table.h\"\n\nnamespace zarp {\nnamespace {\n\n");
  for (const SubTable& t : tables) printTable(t);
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
