// The road of one received datagram before the device endpoint: decipher it
// with the ZARP key, build the packet, check that it names the endpoint's
// device, and only then let a multi-unicast device learn the sender as a
// receiver.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "util/log_rate_limit.h"
#include "zarp/transport/packet_factory.h"
#include "zarp/transport/packet_header.h"

namespace zarp {

class UDPDeviceBSD;

struct DatagramIntake {
  const uint8_t* key = nullptr;
  unsigned keyLength = 0;
  uint32_t expectedDeviceID = 0;
  bool connected = false;
  UDPDeviceBSD* device = nullptr;  // learns receivers in multi-unicast
};

// The limiters of the intake's refusal lines, kept by the receiver: any host
// that reaches its port can send datagrams that are refused, one after
// another.
struct DatagramIntakeLogLimits {
  LogRateLimit cipher;
  LogRateLimit header;
  LogRateLimit device;
  PacketFactory factory;  // limits its own lines
};

// Deciphers data in place and returns the packet it holds, or null (logged
// through the limits) when it does not decipher, is no packet, or names
// another device.
std::unique_ptr<ZARPPacket> openDatagram(const DatagramIntake& intake, DatagramIntakeLogLimits& limits, uint8_t* data,
                                         int length, const sockaddr_in& source);

}  // namespace zarp
