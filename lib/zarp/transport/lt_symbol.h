// One code symbol of the fountain code and the byte work on symbols.
//
// The buffer holds a whole packet: headroom for the packet's header in front
// of a 16-byte aligned payload, so packets are handed out and received
// without another copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarp {

// XOR of whole 16-byte units: floor(bytes / 16) of them.
void xorUnits(uint8_t* dst, const uint8_t* src, size_t bytes);

// dst = first XOR sources[0] XOR ... XOR sources[count - 1], bytes a
// multiple of 16: one pass that writes dst once.
void combineUnits(uint8_t* dst, const uint8_t* first, const uint8_t* const* sources, size_t count, size_t bytes);

// Memory for symbols that wait in a decoder: slabs of kSlabBytes, 64-byte
// aligned and not cleared, kept by the process for the next block. A slab
// goes back to the system (cleared first: it held stream data) only when
// more than a few megabytes are spare.
constexpr size_t kSlabBytes = 64 * 1024;
uint8_t* takeSlab();  // null when out of memory
void giveSlab(uint8_t* slab);

// The smallest power of two not below n (n >= 1).
uint32_t powerOfTwoAtLeast(uint32_t n);

class symbol {
 public:
  // A zeroed buffer of headroom + size bytes, headroom = the smallest power
  // of two not below packetHeaderLength; the packet starts
  // packetHeaderLength bytes before the payload. Check valid() after.
  symbol(uint32_t size, uint32_t packetHeaderLength);
  ~symbol();
  symbol(const symbol&) = delete;
  symbol& operator=(const symbol&) = delete;

  bool valid() const { return buffer_ != nullptr; }
  uint8_t* payload() { return payload_; }
  const uint8_t* payload() const { return payload_; }
  uint8_t* packet() { return payload_ - headerLength_; }
  uint32_t size() const { return size_; }
  uint32_t headerLength() const { return headerLength_; }
  uint32_t packetLength() const { return headerLength_ + size_; }

  uint32_t degree = 0;
  uint16_t seed = 0;
  uint32_t k = 0;

 private:
  uint8_t* buffer_ = nullptr;
  uint8_t* payload_ = nullptr;
  uint32_t size_;
  uint32_t headerLength_;
  uint32_t headroom_;
};

}  // namespace zarp
