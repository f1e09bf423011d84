// The packets that travel besides the code symbols: timing requests and
// responses (channel 15) and the transmission-information family (channel
// 14): transmission statistics, feedback statistics and heartbeats.
#pragma once

#include <cstdint>
#include <vector>

#include "zarp/transport/packet_header.h"

namespace zarp {

struct TimingPacketHeader {
  explicit TimingPacketHeader(uint8_t mode = 0) : mode(mode) {}
  uint8_t headerLength = 1;
  uint8_t mode;
};

class TimingPacket : public ZARPPacket {
 public:
  static constexpr uint32_t kRequestLength = 9;
  static constexpr uint32_t kResponseLength = 17;

  // A request from this device.
  explicit TimingPacket(uint32_t deviceID);
  // The response to a request, received at t2; it carries its own copy of
  // the request's basic header.
  TimingPacket(const TimingPacket& request, uint32_t t2);
  // A received datagram of at least 9 bytes (17 for a response).
  TimingPacket(const BasicPacketHeader& basic, const TimingPacketHeader& timing, const uint8_t* bytes);

  // The wire form sent at protocol time t: a request (9 bytes, T1 = t) for
  // mode 0, a response (17 bytes, T3 = t) for mode 1, nothing otherwise.
  std::vector<uint8_t> serialise(uint32_t t) const;

  TimingPacketHeader timingHeader;
  uint32_t channel = timingChannel;
  uint32_t t1 = 0, t2 = 0, t3 = 0;
};

// Byte 4 of a channel-14 datagram: subtype in the high nibble.
struct TransmissionInfoPacketHeader {
  TransmissionInfoPacketHeader(uint8_t subtype, uint8_t value) : value(value & 15), subtype(subtype) {}
  explicit TransmissionInfoPacketHeader(const uint8_t* bytes) : value(bytes[4] & 15), subtype(bytes[4] & 0xF0) {}
  void write(uint8_t* out) const { out[4] = uint8_t(subtype | (value & 15)); }
  uint8_t headerLength = 1;
  uint8_t value;
  uint8_t subtype;
};

class TransmissionStatsPacket : public ZARPPacket {
 public:
  static constexpr uint32_t kHeaderSize = 13;
  static uint32_t wireLength(uint8_t count) { return kHeaderSize + 6u * count; }

  // For sending; entries and rates hold count values each.
  TransmissionStatsPacket(uint32_t deviceID, uint8_t lowNibble, uint16_t sequence, uint8_t entryIndex, uint8_t count,
                          std::vector<int16_t> entries, std::vector<float> rates, uint16_t valueA, uint16_t valueB,
                          uint8_t decoderReport, uint8_t subtype);
  // A received datagram of wireLength(count) bytes at least (13 for the
  // subtypes without entries).
  TransmissionStatsPacket(const BasicPacketHeader& basic, const TransmissionInfoPacketHeader& info,
                          const uint8_t* bytes);

  std::vector<uint8_t> serialise() const;

  uint8_t subtype = 0;
  uint8_t lowNibble = 0;
  uint16_t sequence = 0;
  uint8_t entryIndex = 0;
  uint8_t count = 0;
  std::vector<int16_t> entries;
  std::vector<float> rates;
  // Bytes 9-10 and 11-12. Decoder reports (0x00): 0 and the highest symbol
  // index received. The client's 0x20 and 0x50: the highest latency allowed
  // (ms), then the buffer time (0x20) or the user latency (0x50), in ms.
  uint16_t valueA = 0;
  uint16_t valueB = 0;
  int16_t remainingPackets = 0;
  uint8_t decoderReport = 0;

 private:
  uint8_t sendSubtype_ = 0;
};

// The far end's link statistics (37 bytes): integers big-endian, each float's
// four bytes little-endian (the device's byte order).
class FeedbackStatsPacket : public ZARPPacket {
 public:
  static constexpr uint32_t kLength = 37;
  // A received datagram of at least 37 bytes.
  FeedbackStatsPacket(const BasicPacketHeader& basic, const TransmissionInfoPacketHeader& info, const uint8_t* bytes);

  uint8_t value = 0;
  uint8_t subtype = 0x40;
  uint32_t length = kLength;
  uint16_t field5 = 0;
  uint8_t cq = 0;
  uint8_t field8 = 0;
  float re = 0;
  uint16_t mx = 0;
  uint16_t mi = 0;
  float lr = 0, su = 0, bo = 0, fr = 0, la = 0;
};

// The 5-byte liveness packet.
class HeartBeatPacket : public ZARPPacket {
 public:
  static constexpr uint32_t kLength = 5;
  explicit HeartBeatPacket(uint32_t deviceID);
  explicit HeartBeatPacket(const BasicPacketHeader& basic);
  std::vector<uint8_t> serialise() const;

  uint8_t channel = transmissionInfoChannel;
  TransmissionInfoPacketHeader infoHeader{0xF0, 0};
};

}  // namespace zarp
