// The fountain code as the device endpoint uses it: SeagullEncoder turns one
// serialised bundle into code-symbol packets; SeagullDecoder gathers the code
// symbols of one bundle (one per SequenceDecoderID), counts them per peer and
// reports the decoded bytes once.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zarp/transport/lt_decoder.h"
#include "zarp/transport/lt_encoder.h"
#include "zarp/transport/packet_header.h"
#include "zarp/transport/udp_device.h"

namespace zarp {

// One frame being received: key = channel << 16 | frame number.
class SequenceDecoderID {
 public:
  SequenceDecoderID(uint8_t channel, uint16_t frame) : channel(channel), frame(frame) {}
  virtual ~SequenceDecoderID() = default;
  uint64_t key() const { return uint64_t(channel) << 16 | frame; }
  uint8_t channel;
  uint16_t frame;
};

class SeagullEncoder {
 public:
  SeagullEncoder() = default;
  virtual ~SeagullEncoder() = default;
  // The code-symbol packets of the template's bytes (the whole padded bundle
  // buffer, a whole number of symbols), in order; empty for no template.
  const std::vector<uint8_t*>& encode(const SeagullCodeSymbolPacket* frame, uint32_t& packetLength, float& factor);
  void release() { result_ = SeagullEncodeResult{}; }

 private:
  SeagullEncodeResult result_;
};

class SeagullDecoder {
 public:
  using Callback = void (*)(uint64_t);
  SeagullDecoder(Callback callback, uint64_t value);
  virtual ~SeagullDecoder() = default;

  // Takes the packet (its bytes are read now) and the peer descriptor. On
  // the packet that completes the bundle, status = 1 and data/length name
  // the decoded block, which stays valid until releaseAll.
  void receivePacket(std::unique_ptr<SeagullCodeSymbolPacket> packet, std::unique_ptr<UDPChannelDescriptor> peer,
                     int32_t& status, uint8_t*& data, uint32_t& length);
  uint32_t firstPacketTimeMs() const { return firstPacketTimeMs_; }
  uint32_t lastPacketTimeMs() const { return lastPacketTimeMs_; }
  // The decoded block, moved out of the decoder (null before completion or
  // once taken); the decoder's own state is freed with it.
  std::unique_ptr<uint8_t, void (*)(void*)> takeDecodedBlock();
  void deletePackets();
  void releaseAll();

  bool decoded() const { return decoded_; }
  uint16_t packetCount() const { return packetCount_; }
  uint16_t highestSymbolIndex() const { return highestSymbolIndex_; }
  const std::unordered_map<uint64_t, uint16_t>& peerCounts() const { return peerCounts_; }
  size_t keptPackets() const { return kept_.size(); }
  // Stored for the owner; this class never calls it.
  Callback callback() const { return callback_; }
  uint64_t callbackValue() const { return callbackValue_; }

 private:
  bool decoded_ = false;
  uint32_t firstPacketTimeMs_;
  uint32_t lastPacketTimeMs_;
  Callback callback_;
  uint64_t callbackValue_;
  std::vector<std::unique_ptr<SeagullCodeSymbolPacket>> kept_;
  std::unique_ptr<seagull_decoder_api> api_;
  uint16_t packetCount_ = 0;
  uint16_t highestSymbolIndex_ = 0;
  uint32_t sequence_ = 0;
  uint8_t channel_ = 0;
  std::unordered_map<uint64_t, uint16_t> peerCounts_;
};

}  // namespace zarp
