#include "zarp/transport/lt_symbol.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace zarp {

namespace {
typedef uint8_t Unit __attribute__((vector_size(16), aligned(1)));
typedef uint8_t Wide __attribute__((vector_size(32), aligned(1)));
}  // namespace

// Built for AVX2 and for the baseline, picked when the program loads.
__attribute__((target_clones("avx2", "default"))) void xorUnits(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t units = bytes / 16;
  size_t i = 0;
  for (; i + 8 <= units; i += 8) {
    Wide* d = reinterpret_cast<Wide*>(dst + i * 16);
    const Wide* s = reinterpret_cast<const Wide*>(src + i * 16);
    d[0] ^= s[0];
    d[1] ^= s[1];
    d[2] ^= s[2];
    d[3] ^= s[3];
  }
  for (; i < units; ++i) *reinterpret_cast<Unit*>(dst + i * 16) ^= *reinterpret_cast<const Unit*>(src + i * 16);
}

__attribute__((target_clones("avx2", "default"))) void combineUnits(uint8_t* dst, const uint8_t* first,
                                                                    const uint8_t* const* sources, size_t count,
                                                                    size_t bytes) {
  size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    const Wide* f = reinterpret_cast<const Wide*>(first + i);
    Wide a = f[0], b = f[1], c = f[2], d = f[3];
    for (size_t n = 0; n < count; ++n) {
      const Wide* s = reinterpret_cast<const Wide*>(sources[n] + i);
      a ^= s[0];
      b ^= s[1];
      c ^= s[2];
      d ^= s[3];
    }
    Wide* out = reinterpret_cast<Wide*>(dst + i);
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
  }
  for (; i + 16 <= bytes; i += 16) {
    Unit a = *reinterpret_cast<const Unit*>(first + i);
    for (size_t n = 0; n < count; ++n) a ^= *reinterpret_cast<const Unit*>(sources[n] + i);
    *reinterpret_cast<Unit*>(dst + i) = a;
  }
}

namespace {
struct SlabPool {
  static constexpr size_t kKept = 64;  // 4 MiB
  std::mutex lock;
  std::vector<uint8_t*> spare;
};
SlabPool& slabPool() {
  static SlabPool* pool = new SlabPool;  // lives as long as the process
  return *pool;
}
}  // namespace

uint8_t* takeSlab() {
  SlabPool& pool = slabPool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.spare.empty()) {
      uint8_t* slab = pool.spare.back();
      pool.spare.pop_back();
      return slab;
    }
  }
  return static_cast<uint8_t*>(std::aligned_alloc(64, kSlabBytes));
}

void giveSlab(uint8_t* slab) {
  if (!slab) return;
  SlabPool& pool = slabPool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.spare.size() < SlabPool::kKept) {
      pool.spare.push_back(slab);
      return;
    }
  }
  explicit_bzero(slab, kSlabBytes);
  std::free(slab);
}

uint32_t powerOfTwoAtLeast(uint32_t n) {
  uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

symbol::symbol(uint32_t size, uint32_t packetHeaderLength)
    : size_(size), headerLength_(packetHeaderLength), headroom_(powerOfTwoAtLeast(packetHeaderLength)) {
  size_t total = (size_t(headroom_) + size_ + 15) / 16 * 16;
  buffer_ = static_cast<uint8_t*>(std::aligned_alloc(16, total));
  if (!buffer_) return;
  std::memset(buffer_, 0, total);
  payload_ = buffer_ + headroom_;
}

symbol::~symbol() {
  if (!buffer_) return;
  // Symbols carry stream data: clear them before the memory goes back.
  explicit_bzero(buffer_, (size_t(headroom_) + size_ + 15) / 16 * 16);
  std::free(buffer_);
}

}  // namespace zarp
