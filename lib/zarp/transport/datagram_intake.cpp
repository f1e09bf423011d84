/*
 * Runs one received datagram through its checks in a fixed order; a failed check counts its own
 * refusal, logs through its own limiter and returns null.
 */
#include "zarp/transport/datagram_intake.h"

#include <string>

#include "zarp/transport/logger.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/packet_factory.h"
#include "zarp/transport/receiver_refusals.h"
#include "zarp/transport/udp_device.h"

namespace zarp {

std::unique_ptr<ZARPPacket> openDatagram(const DatagramIntake& intake, DatagramIntakeLogLimits& limits, uint8_t* data,
                                         int length, const sockaddr_in& source) {
  const char* tag = "ZARPClient::networkUDPDidReceivePacket";
  // A negative length is caught before the cast, which would turn -1 into 4294967295 and send the
  // cipher far past the end of the buffer.
  if (length < 0 || !run_encrypt_decrypt(data, uint32_t(length), intake.key, intake.keyLength, 16)) {
    countReceiverRefusal(ReceiverRefusal::undecipherable);
    zlogLimited(limits.cipher, "Invalid run_encrypt_decrypt", 1, tag);
    return nullptr;
  }
  std::unique_ptr<ZARPPacket> packet = limits.factory.packet(data, length, intake.connected);
  if (!packet) {
    countReceiverRefusal(ReceiverRefusal::notPacket);
    zlogLimited(limits.header, "Invalid packet header.", 1, tag);
    return nullptr;
  }
  if (packet->basicHeader.deviceID != intake.expectedDeviceID) {
    countReceiverRefusal(ReceiverRefusal::otherDevice);
    // Counted for the host's report; the line is built only when it goes
    // somewhere.
    if (logger().wants(1))
      zlogLimited(limits.device,
                  "DeviceID:" + std::to_string(packet->basicHeader.deviceID) +
                      " not registered. ExpectedID:" + std::to_string(intake.expectedDeviceID),
                  1, tag);
    return nullptr;
  }
  // Comes last so that a datagram refused above cannot make its sender a destination. With no
  // device set, nothing is learned and the packet is still returned.
  if (intake.device) intake.device->learnDestination(source);
  return packet;
}

}  // namespace zarp
