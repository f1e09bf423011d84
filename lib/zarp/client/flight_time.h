// How long bundles take from the sender's clock to this receiver: the 95th
// percentile of the last thousand samples, recomputed each time a thousand
// and one have gathered; and the clamp of the delivery latency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarp {

class FlightTimeEstimator {
 public:
  static constexpr uint32_t kInitialMs = 10;
  static constexpr uint32_t kHighestSampleMs = 3000;
  static constexpr size_t kSamples = 1001;

  // Records a sample and gives the flight time in use; a sample above
  // 3000 ms is refused (logged) and gives 10.
  uint32_t calc(uint32_t sampleMs, bool video);
  void reset();
  // Raises the estimate to at least ms (the server's ping time).
  void raiseTo(uint32_t ms) { measuredMs_ = ms; }

  uint32_t measuredMs() const { return measuredMs_; }
  bool measured() const { return measured_; }
  size_t pendingSamples() const { return samples_.size(); }

 private:
  std::vector<uint32_t> samples_;
  std::vector<uint32_t> p95History_;
  bool measured_ = false;
  uint32_t measuredMs_ = kInitialMs;
  uint32_t lastP95Ms_ = kInitialMs;
};

// The 95th percentile (nearest rank) of the samples; they are sorted.
uint32_t percentile95(std::vector<uint32_t>& samples);

// The delivery latency in force for a requested one: within
// [minMs, maxMs], and minMs when maxMs is below it.
uint32_t clampDeliveryLatency(uint32_t requestedMs, uint32_t minMs, uint32_t maxMs);
// The queue that a delivery latency holds at 60 frames per second, plus 4.
int32_t expectedQueueSize(uint32_t deliveryLatencyMs);

}  // namespace zarp
