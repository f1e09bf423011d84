// What a SingleNetworkTransmissionDevice measures of its sending: frame
// delays from the last packet beyond the source count to the receiver's
// feedback, packets per retired frame, completed and stopped frames, and the
// send rate.
#include <algorithm>
#include <utility>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/network_transmission_device.h"

namespace zarp {

void SingleNetworkTransmissionDevice::noteVideoSendTime(uint16_t sequence) {
  // A repeated call for the same sequence overwrites the earlier time, so the delay runs from the
  // latest noted packet.
  sendTimes_[sequence] = int64_t(ZARPClockSource::monotonicMs());
}

// A sequence with no noted send time adds no sample; erasing the entry on a match keeps repeated
// feedback from counting twice.
void SingleNetworkTransmissionDevice::recordFrameDelay(uint16_t sequence) {
  const int64_t now = int64_t(ZARPClockSource::monotonicMs());
  auto it = sendTimes_.find(sequence);
  if (it != sendTimes_.end()) {
    frameDelaySamples_.push_back(now - it->second);
    sendTimes_.erase(it);
    // Frames never answered leave entries behind. Past 50 all are forgotten, and later feedback
    // for them yields no sample.
    if (sendTimes_.size() > 50) sendTimes_.clear();
  }
  // Windows don't overlap: the 31st sample publishes the maximum and empties the list, and that
  // maximum stands until the next 31 are in.
  if (frameDelaySamples_.size() >= 31) {
    maxFrameDelay_ = *std::max_element(frameDelaySamples_.begin(), frameDelaySamples_.end());
    frameDelaySamples_.clear();
  }
}

void SingleNetworkTransmissionDevice::accountSentBytes(uint32_t bytes) {
  bytesSinceRateSample_ += bytes;
  const uint32_t now = ZARPClockSource::nowMs();
  // Unsigned subtraction stays right when the 32-bit millisecond clock wraps once.
  const uint32_t elapsed = now - lastRateSampleMs_;
  // For example, 2,500,000 bytes over 2500 ms give 20,000,000 bits / 2,500,000 us = 8 Mbit/s.
  if (elapsed > 2000) {
    // Bits per microsecond is Mbit/s; the product is formed in 64 bits.
    sendRate_ = float(double(uint64_t(bytesSinceRateSample_) * 8) / double(uint64_t(elapsed) * 1000));
    bytesSinceRateSample_ = 0;
    lastRateSampleMs_ = now;
  }
}

int64_t SingleNetworkTransmissionDevice::maxFrameDelayMs() {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  return maxFrameDelay_;
}

uint32_t SingleNetworkTransmissionDevice::takeCompletedCount() {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  // Reading resets the count, so each call reports what was added since the previous one.
  return std::exchange(completedCount_, 0);
}

uint32_t SingleNetworkTransmissionDevice::takeStoppedByFeedbackCount() {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  return std::exchange(stoppedByFeedbackCount_, 0);
}

uint32_t SingleNetworkTransmissionDevice::stagedVideoCount() {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  return uint32_t(staged(videoChannel).size());
}

uint32_t SingleNetworkTransmissionDevice::takePacketCount(uint16_t sequence, uint8_t channel) {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  // Without this check any other channel would read the audio counts.
  if (channel != videoChannel && channel != audioChannel) return 0;
  auto& counts = channel == videoChannel ? videoPacketCounts_ : audioPacketCounts_;
  auto it = counts.find(sequence);
  if (it == counts.end()) return 0;
  uint32_t value = it->second;
  counts.erase(it);
  // Either channel's successful read bounds both maps; counts dropped here later read as 0.
  if (videoPacketCounts_.size() > 50) videoPacketCounts_.clear();
  if (audioPacketCounts_.size() > 50) audioPacketCounts_.clear();
  return value;
}

// Only accountSentBytes refreshes the rate, so the last value stays when sending pauses.
float SingleNetworkTransmissionDevice::sendRateMbps() {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  return sendRate_;
}

}  // namespace zarp
