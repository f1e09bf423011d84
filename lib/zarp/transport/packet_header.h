// The 4-byte basic header that opens every ZARP datagram, the channel
// numbers, the code-symbol header and packet, and the small keys the packet
// layers share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zarp {

enum ChannelID : uint8_t {
  videoChannel = 0,
  audioChannel = 1,
  videoControlChannel = 2,
  audioControlChannel = 3,
  aux1Channel = 4,
  aux2Channel = 5,
  transmissionInfoChannel = 14,
  timingChannel = 15,
};

// Kinds carried in the basic header.
constexpr uint8_t kCodeSymbolKind = 3;
constexpr uint8_t kTransmissionInfoKind = 2;

// The name of a channel; values outside the table print a line and give
// "unknownChannel".
const char* channelName(uint8_t channel);

struct BasicPacketHeader {
  static constexpr uint32_t kLength = 4;
  BasicPacketHeader() = default;
  BasicPacketHeader(uint8_t kind, uint8_t channel, uint32_t deviceID)
      : kind(kind), channel(channel), deviceID(deviceID & 0xFFFFFF) {}
  // Parses bytes 0-3 (the version bits are not read).
  explicit BasicPacketHeader(const uint8_t* bytes);
  void write(uint8_t* out) const;

  uint8_t headerLength = 4;
  uint8_t version = 0;
  uint8_t kind = 0;
  uint8_t channel = 0;
  uint32_t deviceID = 0;
};

struct SeagullCodeSymbolHeader {
  SeagullCodeSymbolHeader() = default;
  explicit SeagullCodeSymbolHeader(uint16_t sequence) : sequence(sequence) {}
  // Reads bytes 4-7: sequence, then symbol index.
  explicit SeagullCodeSymbolHeader(const uint8_t* bytes);
  void write(uint8_t* out) const;

  uint8_t headerLength = 4;
  uint16_t symbolIndex = 0;
  uint16_t sequence = 0;
};

// The base of every transport packet; it holds the packet's basic header.
class ZARPPacket {
 public:
  explicit ZARPPacket(const BasicPacketHeader& header) : basicHeader(header) {}
  virtual ~ZARPPacket() = default;
  BasicPacketHeader basicHeader;
};

// One code symbol of a bundle. The bytes are the datagram's, not copied: they
// are valid only while the datagram is being received or sent.
class SeagullCodeSymbolPacket : public ZARPPacket {
 public:
  static constexpr uint32_t kHeaderSize = 8;
  SeagullCodeSymbolPacket(const uint8_t* data, int32_t length, const BasicPacketHeader& basic,
                          const SeagullCodeSymbolHeader& symbolHeader)
      : ZARPPacket(basic), symbolHeader(symbolHeader), data(data), length(length) {}
  // Writes both headers into the first 8 bytes of out.
  void serialise(uint8_t* out) const;

  SeagullCodeSymbolHeader symbolHeader;
  const uint8_t* data;
  int32_t length;
};

// One bundle of one channel: key = channel x 65536 + sequence.
class ChannelSequenceID {
 public:
  ChannelSequenceID(uint8_t channel, uint16_t sequence) : channel_(channel), sequence_(sequence) {}
  virtual ~ChannelSequenceID() = default;
  uint8_t channel() const { return channel_; }
  uint16_t sequence() const { return sequence_.load(std::memory_order_acquire); }
  void setSequence(uint16_t s) { sequence_.store(s, std::memory_order_release); }
  uint64_t key() const { return uint64_t(channel_) * 65536u + sequence(); }

 private:
  uint8_t channel_;
  std::atomic<uint16_t> sequence_;
};

// Bytes counted over time on one channel, for its bit rate.
class ChannelPerformanceMetrics {
 public:
  ChannelPerformanceMetrics();
  virtual ~ChannelPerformanceMetrics() = default;
  void addBytes(int n);
  uint64_t bitRate();

  uint64_t startTime;
  uint64_t lastTime;
  uint64_t rate = 0;
  int32_t byteCount = 0;
};

}  // namespace zarp
