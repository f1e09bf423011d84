#include "zarp/transport/lt_tables.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <new>

namespace zarp {

uint16_t* ListStore::take(uint32_t units) {
  if (units > free_) {
    // A list longer than a chunk gets memory of its own; the current chunk
    // stays open for the next short ones.
    uint32_t size = std::max(units, chunkUnits_);
    std::unique_ptr<uint16_t[]> chunk(new (std::nothrow) uint16_t[size]);
    if (!chunk) return nullptr;
    uint16_t* start = chunk.get();
    chunks_.push_back(std::move(chunk));
    units_ += units;
    if (size == units) return start;
    next_ = start;
    free_ = size;
  }
  uint16_t* list = next_;
  next_ += units;
  free_ -= units;
  units_ += units;
  return list;
}

const uint16_t* drawList(uint16_t seed, const robust_soliton_distribution& degrees,
                         const consistent_uniform_int_distribution& range, SourceBits& chosen,
                         std::vector<uint32_t>& drawn, ListStore& store) {
  uint32_t d = drawSymbol(seed, degrees, range, chosen, drawn);
  uint16_t* list = store.take(d + 1);
  if (!list) return nullptr;
  // k, and with it every degree and neighbour, has 16 bits on the wire.
  list[0] = uint16_t(d);
  for (uint32_t n = 0; n < d; ++n) list[n + 1] = uint16_t(drawn[n]);
  return list;
}

namespace {

uint32_t meanEntries(const robust_soliton_distribution& degrees) {
  const std::vector<double>& c = degrees.cumulative();
  double mean = 0.0;
  for (size_t i = 1; i < c.size(); ++i) mean += double(i) * (c[i] - c[i - 1]);
  return uint32_t(mean) + 2;  // the degree word and rounding
}

}  // namespace

LtTables::LtTables(uint32_t k) : degrees(k), range(1, k), store_(0) {
  // Room for twice the symbols a block sends at the default factor (the
  // same seeds recur from block to block), with the table at most half full
  // then, so a search ends soon at an empty slot.
  uint32_t wanted = std::min<uint32_t>(65536u, std::max<uint32_t>(32u, 4u * k));
  uint32_t capacity = 64, bits = 6;
  while (capacity < 2 * wanted && capacity < 65536u) {
    capacity <<= 1;
    ++bits;
  }
  mask_ = capacity - 1;
  shift_ = 16 - bits;
  maxSymbols_ = std::min(wanted, capacity / 4 * 3);
  uint32_t perList = meanEntries(degrees);
  maxUnits_ = std::max<size_t>(4096, size_t(maxSymbols_) * perList * 2);
  uint32_t chunk = 512;
  while (chunk < 65536u && chunk < 2 * k * perList) chunk <<= 1;
  store_ = ListStore(chunk);
  seeds_.reset(new uint16_t[capacity]);
  lists_.reset(new std::atomic<const uint16_t*>[capacity]);
  for (uint32_t j = 0; j < capacity; ++j) lists_[j].store(nullptr, std::memory_order_relaxed);
  chosen_.resize(k + 1);
}

const uint16_t* LtTables::make(uint16_t seed) const {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t j = slotOf(seed);
  for (;; j = (j + 1) & mask_) {
    const uint16_t* list = lists_[j].load(std::memory_order_relaxed);
    if (!list) break;
    if (seeds_[j] == seed) return list;  // made by another thread meanwhile
  }
  if (symbols_ >= maxSymbols_ || store_.units() >= maxUnits_) return nullptr;
  const uint16_t* list = drawList(seed, degrees, range, chosen_, drawn_, store_);
  if (!list) return nullptr;
  seeds_[j] = seed;
  lists_[j].store(list, std::memory_order_release);
  ++symbols_;
  return list;
}

std::shared_ptr<const LtTables> ltTables(uint32_t k) {
  // Blocks of a stream come in a few sizes at a time; tables for a k no
  // longer met are dropped once no coder holds them.
  constexpr size_t kKept = 64;
  static std::mutex lock;
  static std::map<uint32_t, std::shared_ptr<const LtTables>> tables;
  std::lock_guard<std::mutex> guard(lock);
  auto it = tables.find(k);
  if (it != tables.end()) return it->second;
  if (tables.size() >= kKept) {
    for (auto e = tables.begin(); e != tables.end();) {
      e = e->second.use_count() == 1 ? tables.erase(e) : std::next(e);
    }
  }
  auto made = std::make_shared<const LtTables>(k);
  tables.emplace(k, made);
  return made;
}

}  // namespace zarp
