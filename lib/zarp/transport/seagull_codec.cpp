/*
 * Wraps the fountain code for one bundle in each direction. The encoder serialises the template's
 * header, passes it with the bundle bytes to its API and keeps the result, so the returned list is
 * replaced by the next encode. The decoder feeds packets to its API until the block is complete,
 * then hands that block out once through takeDecodedBlock.
 */
#include "zarp/transport/seagull_codec.h"

#include <algorithm>
#include <cstdlib>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"

namespace zarp {

const std::vector<uint8_t*>& SeagullEncoder::encode(const SeagullCodeSymbolPacket* frame, uint32_t& packetLength,
                                                    float& factor) {
  if (!frame) {
    zlog("No frame", 1, "SeagullEncoder::encode");
    result_ = SeagullEncodeResult{};
    return result_.packets;
  }
  uint8_t header[SeagullCodeSymbolPacket::kHeaderSize];
  frame->serialise(header);
  seagull_encoder_api api;
  result_ = api.encode(frame->data, uint32_t(std::max(frame->length, 0)), header, sizeof header);
  packetLength = result_.packetLength;
  factor = result_.factor;
  return result_.packets;
}

SeagullDecoder::SeagullDecoder(Callback callback, uint64_t value)
    : firstPacketTimeMs_(ZARPClockSource::nowMs()),
      lastPacketTimeMs_(firstPacketTimeMs_),
      callback_(callback),
      callbackValue_(value),
      api_(std::make_unique<seagull_decoder_api>()) {}

void SeagullDecoder::receivePacket(std::unique_ptr<SeagullCodeSymbolPacket> packet,
                                   std::unique_ptr<UDPChannelDescriptor> peer, int32_t& status, uint8_t*& data,
                                   uint32_t& length) {
  if (!packet || !peer) return;
  lastPacketTimeMs_ = ZARPClockSource::nowMs();
  sequence_ = packet->symbolHeader.sequence;
  channel_ = packet->basicHeader.channel;
  ++peerCounts_[peer->key()];
  peer.reset();
  ++packetCount_;
  if (packet->symbolHeader.symbolIndex > highestSymbolIndex_) highestSymbolIndex_ = packet->symbolHeader.symbolIndex;
  // Late symbols still update the times and counts above, but a decoder that has finished or was
  // released takes no more data.
  if (decoded_ || !api_) return;
  int done = 0;
  uint8_t* block = nullptr;
  uint32_t blockLength = 0;
  api_->receive_packet(packet->data, uint32_t(std::max(packet->length, 0)), SeagullCodeSymbolPacket::kHeaderSize,
                       channel_, sequence_, done, block, blockLength);
  // The datagram's bytes are gone once this call returns; the packet is
  // kept for its headers only.
  packet->data = nullptr;
  kept_.push_back(std::move(packet));
  // The outputs are written only here, so the caller must clear status beforehand to recognise
  // completion.
  if (done == 1 && block) {
    status = 1;
    data = block;
    length = blockLength;
    decoded_ = true;
  }
}

std::unique_ptr<uint8_t, void (*)(void*)> SeagullDecoder::takeDecodedBlock() {
  // Once the block is taken the API is destroyed, so a second call returns null. The returned
  // deleter frees the block with std::free.
  uint8_t* block = api_ && decoded_ ? api_->takeBlock() : nullptr;
  if (block) {
    api_.reset();
    deletePackets();
  }
  return {block, &std::free};
}

void SeagullDecoder::deletePackets() {
  while (!kept_.empty()) kept_.pop_back();
}

void SeagullDecoder::releaseAll() {
  deletePackets();
  api_.reset();
}

}  // namespace zarp
