// The dropped-frame reporter, the link statistics and the statistics engine.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarp/transport/drop_frame_reporter.h"
#include "zarp/transport/link_stats.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/stats_engine.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

// Frame 60 is never added, so the jump from 59 to 61 is the one drop. Reading the count also
// clears it, hence 1 and then 0.
TEST(DropFrameReporter, CountsGapsOnceTheReorderBufferIsFull) {
  LogCapture log;
  DropFrameReporter r(30);
  for (uint32_t f = 0; f < 59; ++f) r.addFrame(f);
  EXPECT_EQ(r.dropFrameCount(), 0u);
  r.addFrame(59);  // the 60th releases 0 and 1
  for (uint32_t f = 61; f < 130; ++f) r.addFrame(f);
  EXPECT_EQ(r.dropFrameCount(), 1u);
  EXPECT_TRUE(log.has(2, "DropFrameReporter::dropFrameCount", "Dropped 1, expected: 60, got: 61"));
  EXPECT_EQ(r.dropFrameCount(), 0u);
}

TEST(DropFrameReporter, WrapsAndReorderingCountNothing) {
  DropFrameReporter r(3);  // window 6
  std::vector<uint32_t> frames;
  for (uint32_t f = 65500; f < 65536; ++f) frames.push_back(f);
  for (uint32_t f = 0; f < 40; ++f) frames.push_back(f);
  // Indexes 10 and 11 hold 65510 and 65511: a frame one place out of order stays within the window
  // of 6 and is no gap.
  std::swap(frames[10], frames[11]);
  std::swap(frames[38], frames[39]);  // 65535 and 0 swapped around the wrap
  for (uint32_t f : frames) r.addFrame(f);
  EXPECT_EQ(r.dropFrameCount(), 0u);
}

// Holds a process-wide flag on for the length of each test. TearDown runs after a failed assertion
// too, so the flag does not carry over into other tests.
class FeedbackStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { zarpClientFlag.store(true); }
  void TearDown() override { zarpClientFlag.store(false); }
};

// The first call sets the minimum delay to 50 ms, leaving a span of 250 up to 300 ms. A delay of
// 175 then gives 1 - 125/250 = 0.5, and 1 + 9 * 0.5 = 5.5 rounds to 6; half the frames lost gives
// the same 5.5. Full loss or a delay above 300 zeroes the product and leaves 1.
TEST_F(FeedbackStatsTest, ConnectionQualityFromDelayLossAndReliability) {
  feedback_stats s(0, nullptr, "none", 1);
  s.updateDelayWindow(50, 50);  // minDelay 50
  struct Row {
    const char* label;
    int64_t evalMax;
    float reliability, loss;
    uint32_t quality;
  };
  const Row rows[] = {
      {"fast and clean", 40, 1.0f, 0.0f, 10}, {"too slow", 301, 1.0f, 0.0f, 1},       {"half way", 175, 1.0f, 0.0f, 6},
      {"all lost", 40, 1.0f, 1.0f, 1},        {"half the frames", 40, 0.5f, 0.0f, 6},
  };
  for (const Row& r : rows)
    EXPECT_EQ(s.computeConnectionQuality(r.evalMax, r.reliability, r.loss), r.quality) << r.label;
}

// One row for each outcome: 40 ms is raised to the floor of 60 ms, 250 ms is taken as it is, 4000
// ms is cut to 3 s, and a 100 ms window wins over a delay of 80 ms. A new object per row starts
// with an empty delay window and a fresh link test.
TEST_F(FeedbackStatsTest, AutomaticLatencyFollowsTheDelayWindowWithinItsBounds) {
  struct Row {
    int64_t maxDelayMs;
    uint64_t txWindowNs;
    int64_t latencyNs;
  };
  const Row rows[] = {
      {40, 20000000, 60000000}, {250, 20000000, 250000000}, {4000, 20000000, 3000000000}, {80, 100000000, 100000000}};
  for (const Row& r : rows) {
    feedback_stats s(0, nullptr, "none", 1);
    s.informFeedbackStats(r.txWindowNs, 0, 0);
    s.updateDelayWindow(r.maxDelayMs, r.maxDelayMs);
    s.updateLatency(true);
    EXPECT_EQ(s.getLatency(), r.latencyNs) << r.maxDelayMs;
  }
}

// The initial 5 ms stays while the maximum of 100 ms is shorter than the 200 ms window; 500 ms
// covers the window and is taken over.
TEST_F(FeedbackStatsTest, AUserMaximumLatencyHoldsWhenItCoversTheWindow) {
  feedback_stats s(0, nullptr, "none", 1);
  EXPECT_EQ(s.getLatency(), 5000000);
  s.informFeedbackStats(200000000, 100000000, 30);
  s.updateLatency(false);
  EXPECT_EQ(s.getLatency(), 5000000);
  s.informFeedbackStats(200000000, 500000000, 30);
  s.updateLatency(false);
  EXPECT_EQ(s.getLatency(), 500000000);
}

// Interval 0 counts as 1, and an unknown level clears the debug flag but keeps the old text. Two
// seconds at 29.97 frames are 59.94, cut to 59.
TEST_F(FeedbackStatsTest, SettingsTextsAndIntervals) {
  feedback_stats s(0, nullptr, "debug", 0);
  EXPECT_EQ(s.statsInterval(), 1u);
  EXPECT_TRUE(s.debugLevel());
  s.updateZarpStatsSettings("loud", 2);
  EXPECT_FALSE(s.debugLevel());
  EXPECT_EQ(s.statsLevel(), "debug");
  s.updateZarpStatsSettings("none", 2);
  EXPECT_EQ(s.statsLevel(), "none");
  s.informFeedbackStats(33333333, 0, 29.97);
  EXPECT_EQ(s.collectedStats(), 59u);
}

// The submission only borrows both arrays, so they must live until add_new_stat returns; it copies
// the received counts.
StatsSubmission entry(uint32_t sequence, int16_t* received, float* rates, int32_t highest) {
  StatsSubmission e;
  e.channelKey = 77;
  e.sequence = sequence;
  e.count = 1;
  e.receivedPackets = received;
  e.receivedBitrates = rates;
  e.highestPacketCounter = highest;
  return e;
}

// The sixth entry closes the first second, but 6 is below the 12 an evaluation needs. In the next
// second 14 entries and the closing one make 15, each with 19 + 1 - 10 = 10 packets lost, so the
// loss is 150/150 and the quality falls to 1.
TEST_F(FeedbackStatsTest, AThinSecondIsSkippedAndTheNextFullOneEvaluated) {
  feedback_stats s(0, nullptr, "none", 1);
  int16_t received[1] = {10};
  float rates[1] = {0};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_FALSE(s.add_new_stat(entry(i, received, rates, 9)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  EXPECT_FALSE(s.add_new_stat(entry(5, received, rates, 9)));  // thin: skipped, its entries let go
  EXPECT_EQ(s.pendingEntries(), 0u);
  for (uint32_t i = 6; i < 20; ++i) s.add_new_stat(entry(i, received, rates, 19));  // half of each frame lost
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  EXPECT_TRUE(s.add_new_stat(entry(20, received, rates, 19)));
  EXPECT_FLOAT_EQ(s.lossRate(), 1.0f);  // lost 10 of 10 received: clamped at 1
  EXPECT_LE(s.getConnectionQuality(), 1u);
  // Another stream's entries are ignored.
  StatsSubmission other = entry(21, received, rates, 9);
  // The first entry bound the object to key 77, so 78 is turned away.
  other.channelKey = 78;
  EXPECT_FALSE(s.add_new_stat(other));
}

// Copies each report, because the owned one is freed when the call returns.
struct RecordingOwner : StatsEngineOwner {
  std::vector<LinkStatsReport> reports;
  void forwardLinkStatsReport(std::unique_ptr<LinkStatsReport> r) override { reports.push_back(*r); }
};

std::unique_ptr<TransmissionStatsPacket> report(uint8_t channel, uint16_t sequence) {
  return std::make_unique<TransmissionStatsPacket>(7, channel, sequence, 0, 1, std::vector<int16_t>{30},
                                                   std::vector<float>{0}, 0, 29, 1, 0x00);
}

TEST_F(FeedbackStatsTest, TheEngineJoinsSendingRecordsWithReports) {
  RecordingOwner owner;
  StatsEngine engine(&owner, 10, "debug", 1);
  UDPDeviceID id(0);
  ChannelSequenceID video(0, 5);
  engine.logSendingInfo(&video, 30, 0, 1.5f);
  EXPECT_FLOAT_EQ(engine.findSeagullMultiplier(video.key()), 1.5f);
  EXPECT_FLOAT_EQ(engine.findSeagullMultiplier(video.key()), 1.0f);  // taken
  // Recorded again because the lookup above took the first record out.
  engine.logSendingInfo(&video, 30, 0, 1.5f);
  EXPECT_EQ(engine.findNumOfPacketInFrameIncludingFEC(video.key()), 30);
  ChannelSequenceID audio(1, 5);
  engine.logSendingInfo(&audio, 30, 0, 1.5f);
  EXPECT_EQ(engine.findNumOfPacketInFrameIncludingFEC(audio.key()), 0);  // audio is not recorded
  LogCapture log;
  engine.logSendingInfo(nullptr, 1, 0, 1.0f);
  EXPECT_TRUE(log.has(1, "StatsEngine::logSendingInfo", "channelSequenceID null"));
  for (uint16_t s = 0; s < 301; ++s) {
    ChannelSequenceID id2(0, s);
    engine.logSendingInfo(&id2, 3, 0, 2.0f);
  }
  // After 301 sequence numbers the record of 3, logged with 2.0, is gone, and the lookup falls
  // back to 1.0.
  EXPECT_FLOAT_EQ(engine.findSeagullMultiplier(ChannelSequenceID(0, 3).key()), 1.0f);
  EXPECT_TRUE(log.mentions("size() > ?? "));
}

// The evaluation needs at least 12 entries and a full second, so 14 reports go in at once and the
// 15th, sent after the pause, sets it off. The owner gets a report only at level "debug".
TEST_F(FeedbackStatsTest, ReportsReachTheBackendAndDebugReportsTheOwner) {
  RecordingOwner owner;
  StatsEngine engine(&owner, 10, "debug", 1);
  UDPDeviceID id(0);
  sockaddr_in from{};
  for (uint16_t s = 1; s <= 14; ++s)
    engine.submitReceiving(report(0, s), std::make_unique<UDPChannelDescriptor>(&id, from), 0, 0, 1, 0, 8.0f);
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  engine.submitReceiving(report(0, 15), std::make_unique<UDPChannelDescriptor>(&id, from), 0, 0, 1, 0, 8.0f);
  // Fatal on failure, since the next lines index the first report.
  ASSERT_EQ(owner.reports.size(), 1u);
  EXPECT_EQ(owner.reports[0].cq, 10);
  EXPECT_EQ(owner.reports[0].wm, "none");
  EXPECT_EQ(engine.feedbackConnectionQuality(), 10u);
  // An audio report is freed and submits nothing.
  engine.submitReceiving(report(1, 16), std::make_unique<UDPChannelDescriptor>(&id, from), 0, 0, 1, 0, 8.0f);
  engine.set(7);
  EXPECT_EQ(engine.connectionQuality(), 7u);
}

}  // namespace
}  // namespace zarp
