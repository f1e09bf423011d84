/*
 * Packs and unpacks the headers of a datagram, names channels and works out a bit rate. Both
 * headers are addressed from the start of the same datagram, bytes 0 to 3 and bytes 4 to 7, so
 * their writes do not overlap.
 */
#include "zarp/transport/packet_header.h"

#include <cstdio>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/wire_bytes.h"

namespace zarp {

const char* channelName(uint8_t channel) {
  switch (channel) {
    case 0:
      return "videoChannel";
    case 1:
      return "audioChannel";
    case 2:
      return "videoControlChannel";
    case 3:
      return "audioControlChannel";
    case 4:
      return "aux1Channel";
    case 5:
      return "aux2Channel";
    case 14:
      return "transmissionInfoChannel";
    case 15:
      return "timingChannel";
    default:
      // Numbers 6 to 13 get the unknown name silently; the line is printed only above 15.
      if (channel > 15) std::printf("[ZARP.Debug]. unknown ChannelID:%d \n", channel);
      return "unknownChannel";
  }
}

BasicPacketHeader::BasicPacketHeader(const uint8_t* b)
    : kind((b[0] >> 4) & 3), channel(b[0] & 15), deviceID(uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) {}

void BasicPacketHeader::write(uint8_t* out) const {
  // Kind 2 on channel 14 with version 0 gives 0x2E.
  out[0] = uint8_t(version << 6 | (kind & 3) << 4 | (channel & 15));
  out[1] = uint8_t(deviceID >> 16);
  out[2] = uint8_t(deviceID >> 8);
  out[3] = uint8_t(deviceID);
}

SeagullCodeSymbolHeader::SeagullCodeSymbolHeader(const uint8_t* b)
    : symbolIndex(readBe16(b + 6)), sequence(readBe16(b + 4)) {}

void SeagullCodeSymbolHeader::write(uint8_t* out) const {
  writeBe16(out + 4, sequence);
  writeBe16(out + 6, symbolIndex);
}

void SeagullCodeSymbolPacket::serialise(uint8_t* out) const {
  basicHeader.write(out);
  symbolHeader.write(out);
}

ChannelPerformanceMetrics::ChannelPerformanceMetrics()
    : startTime(ZARPClockSource::monotonicNs()), lastTime(startTime) {}

void ChannelPerformanceMetrics::addBytes(int n) {
  lastTime = ZARPClockSource::monotonicNs();
  byteCount += n;
}

uint64_t ChannelPerformanceMetrics::bitRate() {
  // Bytes times 8 bits times 10^9 ns: 1000 bytes in 1000000 ns give 8000000 bits per second. Equal
  // times give 0 instead of a division by zero.
  rate = startTime < lastTime ? uint64_t(int64_t(byteCount)) * 8000000000ull / (lastTime - startTime) : 0;
  return rate;
}

}  // namespace zarp
