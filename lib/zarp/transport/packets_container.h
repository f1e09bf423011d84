// The packets of one outgoing frame with their send schedule: most packets
// come early in the transmit window at exponentially distributed times, the
// redundant ones beyond the source count towards its end. The send loop asks
// the container for its next due packet on every pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarp/transport/packet_header.h"
#include "zarp/transport/seagull_codec.h"

namespace zarp {

// What keeps a frame's packet buffers alive: the encoder whose symbols they
// are, or, for a control packet, the buffers themselves.
struct FramePayload {
  std::unique_ptr<SeagullEncoder> encoder;
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  void release() {
    if (encoder) encoder->release();
    encoder.reset();
    buffers.clear();
  }
};

class PacketsContainer {
 public:
  PacketsContainer() = default;
  // staged video and audio counts: frames the device already had staged.
  PacketsContainer(std::vector<uint8_t*> packets, uint32_t packetLength, uint64_t txWindowNs,
                   std::unique_ptr<ChannelSequenceID> id, FramePayload payload, uint64_t muxWindowNs,
                   uint32_t stagedVideo, float redundancyFactor, uint32_t stagedAudio);
  virtual ~PacketsContainer() = default;

  // The next due packet at now (ns), or null.
  uint8_t* nextPacket(uint64_t nowNs);
  // When nextPacket will next hand out a packet (ns): now for a container
  // not started yet, UINT64_MAX when it has none left.
  uint64_t nextDueNs(uint64_t nowNs) const;

  int32_t packetCount() const { return count_.load(std::memory_order_acquire); }
  int32_t handedOut() const { return nextIndex_.load(std::memory_order_acquire); }
  bool beyondSourceCount() const { return float(handedOut()) > sourceCount_.load(std::memory_order_acquire); }
  bool isFinished() const { return finished_.load(std::memory_order_acquire); }
  bool isQueued() const { return queued_.load(std::memory_order_acquire); }
  void markQueued() { queued_.store(true, std::memory_order_release); }

  std::vector<uint8_t*> packets() const { return packets_; }
  void clearPackets() { packets_.clear(); }

  ChannelSequenceID* sequenceID() const { return id_.get(); }
  uint32_t packetLength() const { return packetLength_; }
  uint64_t windowNs() const { return window_; }
  uint64_t meanGapNs() const { return meanGap_; }
  bool muxMode() const { return muxMode_; }
  const std::vector<float>& offsets() const { return offsets_; }
  FramePayload& payload() { return payload_; }
  bool hasEncoder() const { return payload_.encoder != nullptr; }

  // Window and mean gap for the given inputs (ns).
  static void pacing(uint64_t txWindowNs, uint64_t muxWindowNs, uint32_t stagedVideo, uint32_t stagedAudio,
                     uint32_t packetCount, uint64_t& window, uint64_t& meanGap);

 private:
  void makeSchedule();

  std::unique_ptr<ChannelSequenceID> id_;
  FramePayload payload_;
  uint64_t window_ = 0;
  uint32_t packetLength_ = 0;
  bool muxMode_ = false;
  float redundancyFactor_ = 1.0f;
  std::vector<uint8_t*> packets_;
  uint64_t meanGap_ = 0;
  std::atomic<uint64_t> nextTime_{0};
  std::atomic<uint64_t> startTime_{0};
  std::atomic<int32_t> count_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> queued_{false};
  std::atomic<int32_t> nextIndex_{0};
  std::atomic<float> sourceCount_{0.0f};
  std::vector<float> offsets_;
};

}  // namespace zarp
