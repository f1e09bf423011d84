// Turns one received, deciphered datagram into a packet object by its
// channel (and, on channel 14, its information subtype). Every parser reads
// only within the datagram: a datagram shorter than its packet type is
// dropped with a log line. A receiver keeps one factory across datagrams,
// so that each of its lines is told once per interval however many come.
#pragma once

#include <cstdint>
#include <memory>

#include "util/log_rate_limit.h"
#include "zarp/transport/packet_header.h"

namespace zarp {

class PacketFactory {
 public:
  PacketFactory() = default;
  virtual ~PacketFactory() = default;
  // A new packet or null. Code symbols are built only while connected; the
  // packet keeps a pointer to the datagram's bytes.
  std::unique_ptr<ZARPPacket> packet(const uint8_t* datagram, int length, bool isConnected) const;

 private:
  bool longEnough(int length, uint32_t needed, const char* what) const;
  std::unique_ptr<ZARPPacket> timing(const uint8_t* d, int length, const BasicPacketHeader& basic) const;

  mutable LogRateLimit shortLogLimit_;
  mutable LogRateLimit unknownLogLimit_;
  mutable LogRateLimit disconnectedLogLimit_;
};

}  // namespace zarp
