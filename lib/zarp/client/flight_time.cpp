/*
 * Turns a stream of per-bundle flight times into one slow-moving estimate. Samples gather until a
 * full batch is there, the batch's 95th percentile replaces the estimate, and gathering starts
 * afresh.
 */
#include "zarp/client/flight_time.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "zarp/transport/logger.h"

namespace zarp {

uint32_t percentile95(std::vector<uint32_t>& samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // ceil(n * 0.95) - 1 in whole numbers.
  size_t rank = (samples.size() * 95 + 99) / 100;
  // For 1001 samples the rank is (95095 + 99) / 100 = 951, so index 950 is read.
  return samples[rank - 1];
}

uint32_t FlightTimeEstimator::calc(uint32_t sampleMs, bool video) {
  if (sampleMs > kHighestSampleMs) {
    zlog("Err.high.flightTime: " + std::to_string(sampleMs) + ", " + (video ? "videoChannel" : "audioChannel"), 1,
         "ZARPClient::flightTimeCalc");
    return kInitialMs;
  }
  samples_.push_back(sampleMs);
  if (samples_.size() < kSamples) return measuredMs_;
  const uint32_t p95 = percentile95(samples_);
  // Only a move of more than 15 ms enters the history, which serves the log line alone.
  if (std::abs(int64_t(p95) - int64_t(lastP95Ms_)) > 15) p95History_.push_back(p95);
  if (p95History_.size() >= 10) {
    std::string values;
    for (size_t i = 0; i < p95History_.size(); ++i) values += (i ? ", " : "") + std::to_string(p95History_[i]);
    zlog("95thPercentileFlightTime: " + values + ", now:" + std::to_string(p95), 4, "ZARPClient::flightTimeCalc");
    p95History_.clear();
  }
  samples_.clear();
  measured_ = true;
  measuredMs_ = lastP95Ms_ = p95;
  return p95;
}

void FlightTimeEstimator::reset() {
  measured_ = false;
  measuredMs_ = lastP95Ms_ = kInitialMs;
  samples_.clear();
}

uint32_t clampDeliveryLatency(uint32_t requestedMs, uint32_t minMs, uint32_t maxMs) {
  return std::max(minMs, std::min(requestedMs, maxMs));
}

// The division drops fractions first: 90 ms gives 5400 / 1000 = 5, plus 4 is 9.
int32_t expectedQueueSize(uint32_t deliveryLatencyMs) { return int32_t(float(deliveryLatencyMs * 60 / 1000) + 4); }

}  // namespace zarp
