#include "zarp/transport/lt_symbol.h"

#include <cstdlib>
#include <cstring>

namespace zarp {

namespace {
typedef uint8_t Unit __attribute__((vector_size(16), aligned(1)));
}

void xorUnits(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t units = bytes / 16;
  size_t i = 0;
  for (; i + 4 <= units; i += 4) {
    Unit* d = reinterpret_cast<Unit*>(dst + i * 16);
    const Unit* s = reinterpret_cast<const Unit*>(src + i * 16);
    d[0] ^= s[0];
    d[1] ^= s[1];
    d[2] ^= s[2];
    d[3] ^= s[3];
  }
  for (; i < units; ++i) *reinterpret_cast<Unit*>(dst + i * 16) ^= *reinterpret_cast<const Unit*>(src + i * 16);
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
