// The transport's compact big-endian integers: FlexiUInt30 (1 to 4 bytes,
// the top two bits of the first byte count the extra bytes) and
// Flagged3Bytes (a 23-bit value under a flag bit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarp {

class FlexiUInt30 {
 public:
  static constexpr uint32_t kLimit = 1u << 30;

  FlexiUInt30() = default;
  explicit FlexiUInt30(int value) { setValue(uint32_t(value) & (kLimit - 1)); }
  explicit FlexiUInt30(unsigned value) { setValue(value); }
  virtual ~FlexiUInt30() = default;

  bool equals(const FlexiUInt30& other) const { return value_ == other.value_ && extra_ == other.extra_; }
  void setValue(uint32_t value);
  uint32_t value() const { return value_; }
  // False for values of 2^30 or more, which have no wire form.
  bool representable() const { return value_ < kLimit; }
  int32_t byteLength() const { return extra_ + 1; }
  // The wire form; empty (and logged) when the value is not representable.
  std::vector<uint8_t> encode() const;
  // Reads at position within length and advances it; false when the bytes
  // run out.
  bool decode(const uint8_t* data, size_t length, size_t& position);

 private:
  uint32_t value_ = 0;
  int32_t extra_ = 0;
};

// The length a stream without metadata declares.
const FlexiUInt30& emptyMetadataLength();

class Flagged3Bytes {
 public:
  Flagged3Bytes() = default;
  Flagged3Bytes(uint32_t value, bool flag) : value(value), flag(flag) {}
  virtual ~Flagged3Bytes() = default;
  // False when fewer than 3 bytes are left.
  bool decode(const uint8_t* data, size_t length, size_t& position);
  void encode(uint8_t* buffer, size_t& position) const;

  uint32_t value = 0;
  bool flag = false;
};

}  // namespace zarp
