// What the fountain code keeps per k for the whole process: the degree
// distribution, the neighbour range, and the neighbours of the code symbols
// met so far, by seed. A stream's blocks come in a few sizes, each block of a
// size sends symbols from the same seeds, so after the first block of a size
// a symbol's neighbours are looked up instead of drawn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zarp/transport/lt_random.h"

namespace zarp {

// Append-only memory for neighbour lists: what it hands out never moves
// until the store goes.
class ListStore {
 public:
  explicit ListStore(uint32_t chunkUnits) : chunkUnits_(chunkUnits) {}
  // Room for units entries; null when out of memory.
  uint16_t* take(uint32_t units);
  size_t units() const { return units_; }

 private:
  uint32_t chunkUnits_;
  std::vector<std::unique_ptr<uint16_t[]>> chunks_;
  uint16_t* next_ = nullptr;
  uint32_t free_ = 0;
  size_t units_ = 0;
};

// A code symbol's list: its degree, then its neighbours (1-based, in draw
// order), as drawSymbol gives them. Null when out of memory.
const uint16_t* drawList(uint16_t seed, const robust_soliton_distribution& degrees,
                         const consistent_uniform_int_distribution& range, SourceBits& chosen,
                         std::vector<uint32_t>& drawn, ListStore& store);

class LtTables {
 public:
  explicit LtTables(uint32_t k);
  LtTables(const LtTables&) = delete;
  LtTables& operator=(const LtTables&) = delete;

  robust_soliton_distribution degrees;
  consistent_uniform_int_distribution range;

  // The list of the symbol with this seed, drawn on first use and kept;
  // found without a lock. Null once the table holds as many symbols or
  // entries as it may (a few times what a block of k sends): the caller
  // then draws the symbol itself.
  const uint16_t* find(uint16_t seed) const {
    for (uint32_t j = slotOf(seed);; j = (j + 1) & mask_) {
      const uint16_t* list = lists_[j].load(std::memory_order_acquire);
      if (!list) return make(seed);
      if (seeds_[j] == seed) return list;
    }
  }

 private:
  // Seeds picked by a peer may come in runs: spread them over the table.
  uint32_t slotOf(uint16_t seed) const { return uint32_t(uint16_t(seed * 40503u)) >> shift_ & mask_; }
  const uint16_t* make(uint16_t seed) const;

  uint32_t mask_;
  uint32_t shift_;
  uint32_t maxSymbols_;
  size_t maxUnits_;
  // A slot's seed is written before its list is published, and neither
  // changes after.
  std::unique_ptr<uint16_t[]> seeds_;
  std::unique_ptr<std::atomic<const uint16_t*>[]> lists_;
  mutable std::mutex lock_;  // taken to add a list
  mutable uint32_t symbols_ = 0;
  mutable ListStore store_;
  mutable SourceBits chosen_;
  mutable std::vector<uint32_t> drawn_;
};

// The tables of k (k >= 1), shared by every encoder and decoder of the
// process (a few recent k are kept; a table in use stays valid for its
// holder).
std::shared_ptr<const LtTables> ltTables(uint32_t k);

}  // namespace zarp
