// The link seen from the transmitting side: from the receiver's statistics
// about each frame it works out a loss rate, a reliability figure, frame
// delivery delays, a connection quality from 1 to 10 and the latency the
// transmitter should allow. Evaluations run at most once a second.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarp/transport/drop_frame_reporter.h"

namespace zarp {

class StatsEngine;

// One evaluation, as the show's statistics message carries it.
struct LinkStatsReport {
  int32_t cq = 0;
  float re = 0;
  int32_t mx = 0;
  int32_t mi = 0;
  float lr = 0;
  float su = 0;
  float bo = 0;
  float fr = 0;
  float la = 0;
  std::string wm = "none";
};

// The 21 values of one statistics submission, in their order.
struct StatsSubmission {
  uint8_t decoderReport = 0;
  uint32_t deviceID = 0;
  uint64_t channelKey = 0;
  uint32_t sequence = 0;
  int32_t unused5 = 0;
  uint8_t entryIndex = 0;
  uint8_t count = 0;
  float unused8 = 0;
  float multiplier = 0;
  float sendRate = 0;
  const int16_t* receivedPackets = nullptr;  // count values
  int32_t highestPacketCounter = 0;
  const float* receivedBitrates = nullptr;  // count values
  int32_t unused14 = 0;
  uint32_t sourcePackets = 0;
  int32_t packetsSent = 0;
  uint64_t maxFrameDelay = 0;
  int32_t stoppedFrames = 0;
  int32_t completedFrames = 0;
  uint64_t unused20 = 0;
  int32_t stagedVideo = 0;
};

struct LinkStatEntry {
  std::vector<uint16_t> receivedPackets;
  int32_t highestPacketCounter = 0;
  int64_t maxFrameDelay = 0;
  int32_t stoppedFrames = 0;
  int32_t completedFrames = 0;
  uint32_t droppedFrames = 0;
  float sendRate = 0;
};

class feedback_stats {
 public:
  feedback_stats(uint32_t ignored, StatsEngine* engine, const std::string& level, int interval);
  virtual ~feedback_stats();

  void updateZarpStatsSettings(const std::string& level, int interval);
  void informFeedbackStats(uint64_t txWindowNs, uint64_t maxAllowedLatencyNs, double framesPerSecond);
  void reset_link_test();
  // True when an evaluation ran.
  bool add_new_stat(const StatsSubmission& s);

  uint32_t getConnectionQuality() const { return connectionQuality_; }
  int64_t getLatency() const { return latency_; }
  // The transmit window the stream was announced with (0 before).
  uint64_t userTxWindow() const { return userTxWindow_; }
  float lossRate() const { return lossRate_; }
  int64_t minDelay() const { return minDelay_; }
  int64_t maxDelay() const { return maxDelay_; }
  size_t pendingEntries() const { return entries_.size(); }
  const std::string& statsLevel() const { return statsLevel_; }
  bool debugLevel() const { return debugLevel_; }
  uint32_t statsInterval() const { return statsInterval_; }
  uint32_t collectedStats() const { return collectedStats_; }

  // The pieces of an evaluation, open for tests.
  uint32_t computeConnectionQuality(int64_t evalMax, float reliability, float loss) const;
  void updateDelayWindow(int64_t evalMin, int64_t evalMax);
  void updateLatency(bool automatic);
  // The report of the last evaluation at level "debug", once.
  std::unique_ptr<LinkStatsReport> takeReport() { return std::move(pendingReport_); }
  // Moves the link-test clock on by seconds (tests stand in for time).
  void advanceLinkTest(double seconds) { linkTestElapsedSeconds_ += seconds; }

 private:
  void evaluateLinkStats();
  bool linkTestElapsed();

  int64_t lastEvaluation_ = 0;
  bool linkTestDone_ = false;
  bool latencyPrintPending_ = true;
  bool firstStatPending_ = true;
  bool debugLevel_ = false;
  std::string statsLevel_ = "none";
  uint32_t statsDeviceId_ = 0;
  uint64_t streamKey_ = 0;
  uint32_t delayWindowCount_ = 0;
  uint32_t linkTestSeconds_ = 20;
  uint32_t connectionQuality_ = 0;
  uint32_t entriesSinceEvaluation_ = 0;
  uint32_t collectedStats_ = 1;
  uint32_t statsInterval_ = 1;
  float lossRate_ = 0;
  double userFramePerSec_ = 0;
  StatsEngine* engine_;
  std::unique_ptr<DropFrameReporter> dropReporter_;
  uint64_t userTxWindow_ = 0;
  uint64_t maxAllowedLatency_ = 0;
  int64_t minDelay_ = 0;
  int64_t maxDelay_ = 0;
  int64_t latency_ = 5000000;
  std::vector<LinkStatEntry> entries_;
  int64_t linkTestClock_ = 0;
  double linkTestElapsedSeconds_ = 0;
  std::unique_ptr<LinkStatsReport> pendingReport_;
};

}  // namespace zarp
