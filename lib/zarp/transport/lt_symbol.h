// One code symbol of the fountain code and the byte work on symbols.
//
// The buffer holds a whole packet: headroom for the packet's header in front
// of a 16-byte aligned payload, so packets are handed out and received
// without another copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarp {

// XOR of whole 16-byte units: floor(bytes / 16) of them.
void xorUnits(uint8_t* dst, const uint8_t* src, size_t bytes);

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
  // The decoder's view: every neighbour as drawn, and the XOR of those not
  // yet decoded, which is the last one once a single neighbour is left.
  std::vector<uint32_t> neighbours;
  uint32_t neighbourXor = 0;

 private:
  uint8_t* buffer_ = nullptr;
  uint8_t* payload_ = nullptr;
  uint32_t size_;
  uint32_t headerLength_;
  uint32_t headroom_;
};

}  // namespace zarp
