/*
 * Turns per-frame receiver statistics into a loss rate, a connection quality and a latency.
 * add_new_stat queues an entry per submission and, when a second has passed with at least 12
 * entries, has evaluateLinkStats sum them up. That updates the delay window first, because the
 * quality reads its minimum and the automatic latency its maximum. informFeedbackStats supplies
 * the frame rate and time limits these steps use. The class takes no lock, so callers must
 * serialise their calls.
 */
#include "zarp/transport/link_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/stats_engine.h"

namespace zarp {

namespace {
int64_t systemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

feedback_stats::feedback_stats(uint32_t, StatsEngine* engine, const std::string& level, int interval)
    : engine_(engine) {
  updateZarpStatsSettings(level, interval);
  dropReporter_ = std::make_unique<DropFrameReporter>(30);
  reset_link_test();
}

feedback_stats::~feedback_stats() { zlog("deinit ~feedback_stats", 2, "feedback_stats::~feedback_stats"); }

// A new interval reaches collectedStats_ only with the next informFeedbackStats.
void feedback_stats::updateZarpStatsSettings(const std::string& level, int interval) {
  if (level == "debug") {
    statsLevel_ = "debug";
    debugLevel_ = true;
  } else if (level == "none") {
    statsLevel_ = "none";
    debugLevel_ = false;
  } else {
    debugLevel_ = false;
  }
  statsInterval_ = interval == 0 ? 1 : uint32_t(interval);
  zlog("statsLevel: " + statsLevel_ + ", statsInterval (sec): " + std::to_string(statsInterval_), 2,
       "feedback_stats::updateZarpStatsSettings");
}

void feedback_stats::informFeedbackStats(uint64_t txWindowNs, uint64_t maxAllowedLatencyNs, double fps) {
  userTxWindow_ = txWindowNs;
  maxAllowedLatency_ = maxAllowedLatencyNs;
  userFramePerSec_ = fps;
  reset_link_test();
  // The frames expected per interval, cut to a whole number; a result of 0 is replaced by 1 before
  // anything divides by it.
  collectedStats_ = uint32_t(double(statsInterval_) * fps);
  char f[64];
  std::snprintf(f, sizeof f, "%f", fps);
  zlog(std::string("\u2705userFramePerSec: ") + f + ", userTxWindow: " + std::to_string(userTxWindow_) +
           ", userMaxLatencyValue: " + std::to_string(maxAllowedLatency_) +
           ", COLLECTED_STATS : " + std::to_string(collectedStats_),
       2, "ZARPStats.informFeedbackStats");
}

// Opens a new link test, during which the automatic latency may move, and a new evaluation period.
// Queued entries, the delay window and the current latency stay.
void feedback_stats::reset_link_test() {
  zlog("", 2, "ZARPStats::reset_link_test");
  linkTestDone_ = false;
  lastEvaluation_ = int64_t(ZARPClockSource::monotonicNs());
  linkTestClock_ = systemNowNs();
  latencyPrintPending_ = true;
  linkTestElapsedSeconds_ = double(systemNowNs() - linkTestClock_) / 1e9;
}

bool feedback_stats::add_new_stat(const StatsSubmission& s) {
  if (!s.receivedPackets || !s.receivedBitrates) {
    zlog("num_received_packets or received_bitrate is nullptr", 1, "feedback_stats::add_new_stat");
    return false;
  }
  // The first submission fixes the channel for good. Others must not reach the drop reporter,
  // where their sequence numbers could pass for gaps.
  if (firstStatPending_) {
    firstStatPending_ = false;
    statsDeviceId_ = s.deviceID;
    streamKey_ = s.channelKey;
  } else if (s.channelKey != streamKey_) {
    return false;
  }
  dropReporter_->addFrame(s.sequence);
  LinkStatEntry e;
  e.droppedFrames = dropReporter_->dropFrameCount();
  ++entriesSinceEvaluation_;
  e.receivedPackets.assign(s.receivedPackets, s.receivedPackets + s.count);
  e.highestPacketCounter = s.highestPacketCounter;
  e.maxFrameDelay = int64_t(s.maxFrameDelay);
  e.stoppedFrames = s.stoppedFrames;
  e.completedFrames = s.completedFrames;
  e.sendRate = s.sendRate;
  entries_.push_back(std::move(e));
  const int64_t now = int64_t(ZARPClockSource::monotonicNs());
  if (now - lastEvaluation_ < 1000000000) return false;
  bool ran = false;
  if (entriesSinceEvaluation_ > 11) {
    evaluateLinkStats();
    ran = true;
  } else {
    // A thin second is skipped, not waited on for ever, and its entries go.
    entries_.clear();
  }
  lastEvaluation_ = now;
  entriesSinceEvaluation_ = 0;
  return ran;
}

void feedback_stats::evaluateLinkStats() {
  int64_t lost = 0, received = 0;
  uint64_t dropped = 0;
  int64_t stopped = 0, completed = 0;
  float rateSum = 0;
  int64_t evalMax = 0, evalMin = 0;
  bool first = true;
  for (const LinkStatEntry& e : entries_) {
    int64_t got = e.receivedPackets.empty() ? 0 : e.receivedPackets[0];
    // The highest counter plus one is the number of packets expected: 19 with 10 received means 10
    // lost.
    lost += int64_t(e.highestPacketCounter) + 1 - got;
    received += got;
    dropped += e.droppedFrames;
    stopped += e.stoppedFrames;
    completed += e.completedFrames;
    rateSum += e.sendRate;
    // The first entry sets both bounds; a minimum starting from 0 would stay there.
    evalMax = first ? e.maxFrameDelay : std::max(evalMax, e.maxFrameDelay);
    evalMin = first ? e.maxFrameDelay : std::min(evalMin, e.maxFrameDelay);
    first = false;
  }
  if (received == 0) received = 1;
  if (collectedStats_ == 0) collectedStats_ = 1;
  // Out-of-range ratios are clamped, so that the worst links never report
  // as perfect ones.
  float reliability = 1.0f - float(dropped) / float(collectedStats_);
  // Three drops in 30 expected frames give 0.9; more drops than frames end at 0.
  reliability = std::min(std::max(reliability, 0.0f), 1.0f);
  updateDelayWindow(evalMin, evalMax);
  float loss = float(lost) / float(received);
  lossRate_ = std::min(std::max(loss, 0.0f), 1.0f);
  connectionQuality_ = computeConnectionQuality(evalMax, reliability, lossRate_);
  const size_t evaluated = entries_.size();
  entries_.clear();
  updateLatency(maxAllowedLatency_ == 0);
  // Loss, quality and latency are updated in every mode; only the report depends on these
  // conditions.
  if (zarpLocalTx.load() || debugZarpLocalRx.load() || !debugLevel_ || !engine_) return;
  auto report = std::make_unique<LinkStatsReport>();
  report->cq = int32_t(connectionQuality_);
  report->re = reliability * 100.0f;
  report->mx = int32_t(std::min<int64_t>(evalMax, 5000));
  report->mi = int32_t(minDelay_);
  report->lr = lossRate_;
  int64_t divisor = stopped + completed == 0 ? 1 : stopped + completed;
  report->su = 100.0f * float(stopped) / float(divisor);
  report->bo = rateSum / float(collectedStats_);
  report->fr = float(userFramePerSec_);
  report->la = float(latency_ / 1000000);
  (void)evaluated;
  // The engine forwards it once its lock is released.
  pendingReport_ = std::move(report);
}

// The minimum only falls, with 0 meaning not yet set, while the maximum expires. At 30 fps and 30
// expected frames the limit is 30 * 20 / 30 = 20, so the 21st call restarts it from the newest
// value.
void feedback_stats::updateDelayWindow(int64_t evalMin, int64_t evalMax) {
  ++delayWindowCount_;
  if (minDelay_ == 0 || minDelay_ > evalMin) minDelay_ = evalMin;
  if (maxDelay_ < evalMax) maxDelay_ = evalMax;
  if (collectedStats_ == 0) collectedStats_ = 1;
  uint32_t limit = uint32_t(userFramePerSec_ * 20.0 / double(collectedStats_));
  if (delayWindowCount_ > limit) {
    delayWindowCount_ = 0;
    maxDelay_ = evalMax;
  }
}

// Multiplies the three factors, so any one at zero gives 1. The delay factor falls from 1 at the
// minimum delay to 0 at 300 ms; capping that minimum at 100 keeps the span at 200 or more, never
// zero.
uint32_t feedback_stats::computeConnectionQuality(int64_t evalMax, float reliability, float loss) const {
  float f = float(std::min<int64_t>(minDelay_, 100));
  float span = 300.0f - f;
  float latencyFactor;
  if (float(evalMax) < f)
    latencyFactor = 1.0f;
  else if (evalMax > 300)
    latencyFactor = 0.0f;
  else
    latencyFactor = 1.0f - (float(evalMax) - f) / span;
  double q = 1.0 + 9.0 * double(1.0f - loss) * double(reliability) * double(latencyFactor);
  if (q < 1) return 1;
  if (q > 10) return 10;
  return uint32_t(q + 0.5);
}

// Adds the time since the last call and moves the mark, so that no stretch counts twice. Fractions
// are cut: 19.9 s is not yet 20.
bool feedback_stats::linkTestElapsed() {
  int64_t now = systemNowNs();
  linkTestElapsedSeconds_ += double(now - linkTestClock_) / 1e9;
  linkTestClock_ = now;
  if (uint32_t(linkTestElapsedSeconds_) >= linkTestSeconds_) {
    linkTestDone_ = true;
    return true;
  }
  return false;
}

// A user maximum is adopted only if it is at most 3 s and covers the transmit window; otherwise
// the former latency stays. The automatic value freezes once the link test is over, until the next
// reset.
void feedback_stats::updateLatency(bool automatic) {
  if (!automatic) {
    if (maxAllowedLatency_ <= 3000000000ull && userTxWindow_ <= maxAllowedLatency_) {
      latency_ = int64_t(maxAllowedLatency_);
      if (latencyPrintPending_) {
        std::printf("\u2705ZARP.LOG.Tx.Node.NotAutoMode.DeviceID: %u, latency: %lld ms, maxAllowedLatency: %llu ms\n",
                    statsDeviceId_, (long long)(latency_ / 1000000),
                    (unsigned long long)(maxAllowedLatency_ / 1000000));
        latencyPrintPending_ = false;
      }
    }
    return;
  }
  if (linkTestDone_ || linkTestElapsed()) {
    if (latencyPrintPending_) {
      std::printf("\u2705ZARP.LOG.Tx.Node.AutoMode.DeviceID: %u, latency: %lldms, maxAllowedLatency: %llums\n",
                  statsDeviceId_, (long long)(latency_ / 1000000), (unsigned long long)(maxAllowedLatency_ / 1000000));
      latencyPrintPending_ = false;
    }
    return;
  }
  // The delay is in milliseconds, the window and the result in nanoseconds: a delay of 250 over a
  // 20 ms window gives 250000000.
  int64_t candidate = maxDelay_ >= int64_t(userTxWindow_ / 1000000) ? maxDelay_ * 1000000 : int64_t(userTxWindow_);
  latency_ = candidate > 3000000000ll ? 3000000000ll : std::max<int64_t>(candidate, 60000000);
}

}  // namespace zarp
