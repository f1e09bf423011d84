/*
 * Sorts a deciphered datagram by channel and then by subtype, and builds the matching packet
 * object or returns null. Length checks come before the parsers they guard, so that order has to
 * be kept when a type is added. Timing and transmission information pass with or without a
 * connection; code symbols need one.
 */
#include "zarp/transport/packet_factory.h"

#include <string>

#include "zarp/transport/control_packets.h"
#include "zarp/transport/logger.h"

namespace zarp {

namespace {
const char kTag[] = "PacketFactory::packet";
}  // namespace

bool PacketFactory::longEnough(int length, uint32_t needed, const char* what) const {
  // The sign is tested first: cast directly, a length of -1 would become 4294967295 and pass.
  if (length >= 0 && uint32_t(length) >= needed) return true;
  // Any host can send short datagrams: the line is built only when it goes
  // somewhere.
  if (logger().wants(1))
    zlogLimited(shortLogLimit_,
                std::string("short ") + what + " datagram dropped: " + std::to_string(length) + " bytes, needs " +
                    std::to_string(needed),
                1, kTag);
  return false;
}

std::unique_ptr<ZARPPacket> PacketFactory::timing(const uint8_t* d, int length, const BasicPacketHeader& basic) const {
  if (!longEnough(length, 5, "timing")) return nullptr;
  TimingPacketHeader header(d[4]);
  // The mode from byte 4 decides the length needed, which is why five bytes are checked before it
  // is read. Modes other than 1 need only the request length.
  uint32_t needed = header.mode == 1 ? TimingPacket::kResponseLength : TimingPacket::kRequestLength;
  if (!longEnough(length, needed, "timing")) return nullptr;
  return std::make_unique<TimingPacket>(basic, header, d);
}

std::unique_ptr<ZARPPacket> PacketFactory::packet(const uint8_t* d, int length, bool isConnected) const {
  if (!d || !longEnough(length, BasicPacketHeader::kLength, "basic")) return nullptr;
  BasicPacketHeader basic(d);
  if (basic.channel == transmissionInfoChannel) {
    if (!longEnough(length, 5, "transmission info")) return nullptr;
    TransmissionInfoPacketHeader info(d);
    switch (info.subtype) {
      case 0x00:
      case 0x10:
      case 0x20:
      case 0x30:
      case 0x50: {
        // For these subtypes the count in byte 8 does not lengthen the packet: 0x25 with a count
        // of 5 is accepted at 13 bytes.
        bool noEntries = info.subtype == 0x20 || info.subtype == 0x30 || info.subtype == 0x50;
        if (!longEnough(length, TransmissionStatsPacket::kHeaderSize, "statistics")) return nullptr;
        if (!noEntries && !longEnough(length, TransmissionStatsPacket::wireLength(d[8]), "statistics")) return nullptr;
        return std::make_unique<TransmissionStatsPacket>(basic, info, d);
      }
      case 0x40:
        if (!longEnough(length, FeedbackStatsPacket::kLength, "feedback")) return nullptr;
        return std::make_unique<FeedbackStatsPacket>(basic, info, d);
      case 0xF0:
        return std::make_unique<HeartBeatPacket>(basic);
      case 0xE0:
        return nullptr;
      default:
        zlogLimited(unknownLogLimit_, "ZARP.LOG.Unknown header info : " + std::to_string(info.subtype), 2, kTag);
        // The fallback runs its own length checks, since only five bytes are certain here.
        return timing(d, length, basic);
    }
  }
  if (basic.channel == timingChannel) return timing(d, length, basic);
  if (!isConnected) {
    zlogLimited(disconnectedLogLimit_, "\U0001F621SeagullCodeSymbolHeader. rx while isConnected is false!!! ", 1, kTag);
    return nullptr;
  }
  if (!longEnough(length, SeagullCodeSymbolPacket::kHeaderSize, "code symbol")) return nullptr;
  return std::make_unique<SeagullCodeSymbolPacket>(d, length, basic, SeagullCodeSymbolHeader(d));
}

}  // namespace zarp
