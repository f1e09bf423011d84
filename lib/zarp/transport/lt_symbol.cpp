/*
 * Two jobs on symbol bytes: XOR in 16-byte units, and the memory those bytes live in. xorUnits and
 * combineUnits jump through atomic function pointers that first lead to a chooser, which tests the
 * processor, stores the AVX2 or baseline build and finishes the call with it. Slabs circulate
 * through a mutex-guarded pool, while a symbol owns one zeroed buffer with headroom before its
 * payload. Memory that goes back to the allocator is wiped first.
 */
#include "zarp/transport/lt_symbol.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace zarp {

namespace {
// aligned(1) makes the compiler emit unaligned loads and stores, so dst and the sources may start
// at any address.
typedef uint8_t Unit __attribute__((vector_size(16), aligned(1)));
typedef uint8_t Wide __attribute__((vector_size(32), aligned(1)));

// The loop bodies, inlined into an AVX2 build and a baseline build of each.
__attribute__((always_inline)) inline void xorBody(uint8_t* dst, const uint8_t* src, size_t bytes) {
  // Bytes past the last whole unit stay untouched. For 200 bytes there are 12 units: the wide loop
  // takes 8 (128 bytes), the unit loop takes 4, and the last 8 bytes are left alone.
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

__attribute__((always_inline)) inline void combineBody(uint8_t* dst, const uint8_t* first,
                                                       const uint8_t* const* sources, size_t count, size_t bytes) {
  size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    const Wide* f = reinterpret_cast<const Wide*>(first + i);
    // All sources of a 128-byte block are gathered in locals before dst is written, so dst may be
    // the same buffer as first or a source. With count 0 this is a plain copy of first.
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

// Reached only after hasAvx2 has returned true; elsewhere its instructions would fault.
__attribute__((target("avx2"))) void xorAvx2(uint8_t* dst, const uint8_t* src, size_t bytes) {
  xorBody(dst, src, bytes);
}
void xorBaseline(uint8_t* dst, const uint8_t* src, size_t bytes) { xorBody(dst, src, bytes); }

__attribute__((target("avx2"))) void combineAvx2(uint8_t* dst, const uint8_t* first, const uint8_t* const* sources,
                                                 size_t count, size_t bytes) {
  combineBody(dst, first, sources, count, bytes);
}
void combineBaseline(uint8_t* dst, const uint8_t* first, const uint8_t* const* sources, size_t count, size_t bytes) {
  combineBody(dst, first, sources, count, bytes);
}

bool hasAvx2() {
  // Fills the data __builtin_cpu_supports reads, in case the first call comes from a static
  // constructor.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The build for this processor is chosen on the first call, not while the
// program loads: a load-time resolver runs before the sanitizer runtimes
// (ThreadSanitizer) are set up. The pointers start at a chooser, constant
// initialised, so no order of static construction matters; afterwards a call
// costs one relaxed load and an indirect call, as the load-time choice did.
using XorFunction = void (*)(uint8_t*, const uint8_t*, size_t);
using CombineFunction = void (*)(uint8_t*, const uint8_t*, const uint8_t* const*, size_t, size_t);

// Declared ahead because the pointers start at the choosers and the choosers store into the
// pointers.
void xorChoose(uint8_t* dst, const uint8_t* src, size_t bytes);
void combineChoose(uint8_t* dst, const uint8_t* first, const uint8_t* const* sources, size_t count, size_t bytes);
std::atomic<XorFunction> xorChosen{xorChoose};
std::atomic<CombineFunction> combineChosen{combineChoose};

void xorChoose(uint8_t* dst, const uint8_t* src, size_t bytes) {
  XorFunction chosen = hasAvx2() ? xorAvx2 : xorBaseline;
  // Threads racing through their first call reach the same answer and store the same pointer. No
  // other data is published with it, so relaxed order is enough.
  xorChosen.store(chosen, std::memory_order_relaxed);
  chosen(dst, src, bytes);
}

void combineChoose(uint8_t* dst, const uint8_t* first, const uint8_t* const* sources, size_t count, size_t bytes) {
  CombineFunction chosen = hasAvx2() ? combineAvx2 : combineBaseline;
  combineChosen.store(chosen, std::memory_order_relaxed);
  chosen(dst, first, sources, count, bytes);
}

}  // namespace

void xorUnits(uint8_t* dst, const uint8_t* src, size_t bytes) {
  xorChosen.load(std::memory_order_relaxed)(dst, src, bytes);
}

void combineUnits(uint8_t* dst, const uint8_t* first, const uint8_t* const* sources, size_t count, size_t bytes) {
  combineChosen.load(std::memory_order_relaxed)(dst, first, sources, count, bytes);
}

namespace {
struct SlabPool {
  static constexpr size_t kKept = 64;  // 4 MiB
  std::mutex lock;
  std::vector<uint8_t*> spare;
};
SlabPool& slabPool() {
  // Not destroyed at exit, so a destructor that runs late can still give a slab back.
  static SlabPool* pool = new SlabPool;  // lives as long as the process
  return *pool;
}
}  // namespace

uint8_t* takeSlab() {
  SlabPool& pool = slabPool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.spare.empty()) {
      // The slab returned last goes out first, with its previous contents still in it.
      uint8_t* slab = pool.spare.back();
      pool.spare.pop_back();
      return slab;
    }
  }
  // Allocated outside the lock so that other threads are not held up. aligned_alloc wants a size
  // that is a multiple of the alignment, which 64 KiB is of 64.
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
  // A plain memset right before free could be optimised away.
  explicit_bzero(slab, kSlabBytes);
  std::free(slab);
}

uint32_t powerOfTwoAtLeast(uint32_t n) {
  // 0 and 1 give 1, 20 gives 32, and 32 stays 32.
  uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

symbol::symbol(uint32_t size, uint32_t packetHeaderLength)
    : size_(size), headerLength_(packetHeaderLength), headroom_(powerOfTwoAtLeast(packetHeaderLength)) {
  // Rounded up to whole 16-byte units, as aligned_alloc requires. A 20-byte header and 1000
  // payload bytes give headroom 32 and a total of 1040: the payload starts at offset 32 and the
  // packet at offset 12.
  size_t total = (size_t(headroom_) + size_ + 15) / 16 * 16;
  buffer_ = static_cast<uint8_t*>(std::aligned_alloc(16, total));
  // payload_ stays null as well, and valid() reports the failure.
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
