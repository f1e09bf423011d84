/*
 * Converts integers to and from big-endian bytes in two layouts: one to four bytes with the count
 * of extra bytes in the top two bits, and a fixed three bytes with a flag in the top bit. The
 * decoders advance the shared position only on success, so fields can be read in sequence.
 */
#include "zarp/transport/flexi_integers.h"

#include <string>

#include "zarp/transport/logger.h"

namespace zarp {

namespace {
int leadingZeros(uint32_t v) {
  if (v == 0) return 31;  // as the halving count gives it
  int z = 0;
  if (!(v & 0xFFFF0000u)) z += 16, v <<= 16;
  if (!(v & 0xFF000000u)) z += 8, v <<= 8;
  if (!(v & 0xF0000000u)) z += 4, v <<= 4;
  if (!(v & 0xC0000000u)) z += 2, v <<= 2;
  if (!(v & 0x80000000u)) z += 1;
  return z;
}
}  // namespace

void FlexiUInt30::setValue(uint32_t value) {
  value_ = value;
  // Truncation toward zero: z of 0 or 1 also gives 3.
  extra_ = 3 - (leadingZeros(value) - 2) / 8;
}

std::vector<uint8_t> FlexiUInt30::encode() const {
  if (!representable()) {
    zlog("value beyond 30 bits: " + std::to_string(value_), 1, "FlexiUInt30::encode");
    return {};
  }
  std::vector<uint8_t> out(size_t(extra_) + 1);
  // 300 has one extra byte and becomes 0x41 0x2C.
  out[0] = uint8_t(extra_ << 6 | ((value_ >> (8 * extra_)) & 0xFF));
  for (int i = 1; i <= extra_; ++i) out[size_t(i)] = uint8_t(value_ >> (8 * (extra_ - i)));
  return out;
}

bool FlexiUInt30::decode(const uint8_t* data, size_t length, size_t& position) {
  if (position >= length) return false;
  int extra = data[position] >> 6;
  if (length - position < size_t(extra) + 1) return false;
  uint32_t v = 0;
  for (int i = 0; i <= extra; ++i) v = v << 8 | data[position + size_t(i)];
  // Clears the two length bits: 0x412C & 0x3FFF gives 300.
  value_ = v & (0x3FFFFFFFu >> (8 * (3 - extra)));
  // Kept as read, even where setValue would choose fewer bytes.
  extra_ = extra;
  position += size_t(extra) + 1;
  return true;
}

const FlexiUInt30& emptyMetadataLength() {
  static const FlexiUInt30 empty;
  return empty;
}

bool Flagged3Bytes::decode(const uint8_t* data, size_t length, size_t& position) {
  if (position > length || length - position < 3) return false;
  uint32_t v = uint32_t(data[position]) << 16 | uint32_t(data[position + 1]) << 8 | data[position + 2];
  flag = v & 0x800000u;
  value = v & 0x7FFFFFu;
  position += 3;
  return true;
}

// The caller must provide three writable bytes at position.
void Flagged3Bytes::encode(uint8_t* buffer, size_t& position) const {
  uint32_t v = (value & 0x7FFFFFu) | (flag ? 0x800000u : 0u);
  buffer[position] = uint8_t(v >> 16);
  buffer[position + 1] = uint8_t(v >> 8);
  buffer[position + 2] = uint8_t(v);
  position += 3;
}

}  // namespace zarp
