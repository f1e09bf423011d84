// Packet containers, the network transmission device and its send loop, on
// their own: a recording delegate stands for the ZARP client.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/network_transmission_device.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/sender_drops.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

using namespace std::chrono_literals;

class RunFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    zarpClientFlag.store(true);
    sendLoopRunFlag.store(true);
  }
  void TearDown() override { zarpClientFlag.store(false); }
};

// Control-packet frames: each packet buffer owned by the payload.
struct Frame {
  std::vector<uint8_t*> packets;
  FramePayload payload;
};
Frame makeFrame(size_t count, uint8_t firstByte = 0) {
  Frame f;
  for (size_t i = 0; i < count; ++i) {
    f.payload.buffers.emplace_back(new uint8_t[16]());
    f.payload.buffers.back()[0] = uint8_t(firstByte + i);
    f.packets.push_back(f.payload.buffers.back().get());
  }
  return f;
}

struct Recorder : SingleNetworkTransmissionDeviceDelegate {
  struct Sent {
    uint64_t ns;
    uint8_t first;
  };
  void send(const uint8_t* buffer, uint32_t, const sockaddr_in&, const UDPDeviceID*) override {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back({ZARPClockSource::monotonicNs(), buffer[0]});
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }
  std::mutex mutex;
  std::vector<Sent> sent;
};

void stage(SingleNetworkTransmissionDevice& d, uint8_t channel, uint16_t sequence, size_t packets, uint64_t tw,
           uint64_t mw = 0, float factor = 1.0f) {
  Frame f = makeFrame(packets);
  d.stageDataFrame(f.packets, 16, tw, std::make_unique<ChannelSequenceID>(channel, sequence), std::move(f.payload), mw,
                   factor);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(PacketsContainerPacing, WindowAndMeanGapFollowTheStagedCounts) {
  struct Row {
    const char* label;
    uint64_t tw, mw;
    uint32_t video, audio, packets;
    uint64_t window, gap;
  };
  // clang-format off
  const Row rows[] = {
      {"idle, plain",              33333333, 0,         0, 0,  20, 27666666, 1383333},
      {"idle, small frame",        33333333, 0,         0, 0,   5, 27666666,  691666},
      {"four staged",              33333333, 0,         4, 0,  20, 11066666,  553333},
      {"seven staged audio",       33333333, 0,         0, 7,  20,  5533333,  276666},
      {"eleven staged video",      33333333, 0,        11, 0,  20,    10000,     500},
      {"eleven staged, 3 packets", 33333333, 0,        11, 0,   3,    10000,     250},
      {"big frame",                33333333, 0,         0, 0, 600, 27666666, 13833333},
      {"mux, nothing staged",      33333333, 100000000, 0, 0,  20, 89000000, 22250000},
      {"mux, more than h staged",  33333333, 100000000, 3, 0,  20, 44500000, 11125000},
      {"mux, beyond 50 staged",    33333333, 100000000, 51, 0, 20, 26700000,  6675000},
  };
  // clang-format on
  for (const Row& r : rows) {
    uint64_t w = 0, g = 0;
    PacketsContainer::pacing(r.tw, r.mw, r.video, r.audio, r.packets, w, g);
    EXPECT_EQ(w, r.window) << r.label;
    EXPECT_EQ(g, r.gap) << r.label;
  }
}

TEST(PacketsContainerSchedule, PacketsComeOutInOrderOnePerDueTime) {
  Frame f = makeFrame(3);
  PacketsContainer c(f.packets, 16, 200000000, std::make_unique<ChannelSequenceID>(0, 1), std::move(f.payload), 0, 0,
                     1.0f, 0);
  ASSERT_EQ(c.offsets().size(), 3u);
  // Two of the offsets are the fixed 1000 and 100000 of small frames.
  EXPECT_NE(std::find(c.offsets().begin(), c.offsets().end(), 1000.0f), c.offsets().end());
  EXPECT_NE(std::find(c.offsets().begin(), c.offsets().end(), 100000.0f), c.offsets().end());
  const uint64_t t0 = 1000000000;
  EXPECT_EQ(c.nextPacket(t0), c.packets()[0]);
  EXPECT_EQ(c.nextPacket(t0 + uint64_t(c.offsets()[0]) - 1), nullptr);  // early: nothing, nothing changes
  EXPECT_EQ(c.handedOut(), 1);
  EXPECT_EQ(c.nextPacket(t0 + uint64_t(c.offsets()[0])), c.packets()[1]);
  EXPECT_EQ(c.nextPacket(t0 + uint64_t(c.offsets()[1])), c.packets()[2]);
  EXPECT_TRUE(c.isFinished());
  EXPECT_EQ(c.nextPacket(t0 + 1000000000), nullptr);
}

// The send loop sleeps until this time: it must be the very time nextPacket
// starts handing out the next packet.
TEST(PacketsContainerSchedule, TheNextDueTimeIsWhenTheNextPacketComesOut) {
  Frame f = makeFrame(3);
  PacketsContainer c(f.packets, 16, 200000000, std::make_unique<ChannelSequenceID>(0, 1), std::move(f.payload), 0, 0,
                     1.0f, 0);
  const uint64_t t0 = 1000000000;
  EXPECT_EQ(c.nextDueNs(t0), t0) << "not started: due at once";
  ASSERT_NE(c.nextPacket(t0), nullptr);
  for (int i = 0; i < 2; ++i) {
    const uint64_t due = c.nextDueNs(t0);
    EXPECT_EQ(due, t0 + uint64_t(c.offsets()[size_t(i)]));
    EXPECT_EQ(c.nextPacket(due - 1), nullptr);
    EXPECT_EQ(c.nextDueNs(due - 1), due) << "an early ask changes nothing";
    EXPECT_NE(c.nextPacket(due), nullptr);
  }
  EXPECT_EQ(c.nextDueNs(t0 + 1000000000), UINT64_MAX) << "finished: never due";

  Frame none = makeFrame(0);
  PacketsContainer empty(none.packets, 16, 200000000, std::make_unique<ChannelSequenceID>(0, 2),
                         std::move(none.payload), 0, 0, 1.0f, 0);
  EXPECT_EQ(empty.nextDueNs(t0), UINT64_MAX);
}

TEST(PacketsContainerSchedule, EveryOffsetLiesInTheWindowAndTheSourceCountIsTracked) {
  Frame f = makeFrame(15);
  PacketsContainer c(f.packets, 16, 33333333, std::make_unique<ChannelSequenceID>(0, 2), std::move(f.payload), 0, 0,
                     1.5f, 0);
  EXPECT_TRUE(std::is_sorted(c.offsets().begin(), c.offsets().end()));
  for (float o : c.offsets()) {
    EXPECT_GE(o, 0.0f);
    EXPECT_LE(o, float(c.windowNs()));
  }
  uint64_t t = 1;
  for (int i = 0; i < 10; ++i) ASSERT_NE(c.nextPacket(t += 100000000), nullptr);
  EXPECT_FALSE(c.beyondSourceCount());  // 10 of 15 at factor 1.5
  ASSERT_NE(c.nextPacket(t += 100000000), nullptr);
  EXPECT_TRUE(c.beyondSourceCount());
}

TEST(PacketsContainerSchedule, ASinglePacketIsDueAtOnce) {
  Frame f = makeFrame(1);
  PacketsContainer c(f.packets, 5, 10000000, std::make_unique<ChannelSequenceID>(14, 0), std::move(f.payload), 0, 0,
                     1.0f, 0);
  EXPECT_NE(c.nextPacket(5), nullptr);
  EXPECT_TRUE(c.isFinished());
}

using TransmissionDeviceTest = RunFlags;

TEST_F(TransmissionDeviceTest, AStagedFrameIsSpreadOverItsWindowOnePacketPerPass) {
  Recorder recorder;
  UDPDeviceID id(0);
  SingleNetworkTransmissionDevice device(&recorder, &id);
  const uint64_t tw = 100000000;
  uint64_t window = 0, gap = 0;
  PacketsContainer::pacing(tw, 0, 0, 0, 400, window, gap);
  const uint64_t stagedNs = ZARPClockSource::monotonicNs();
  stage(device, videoChannel, 1, 400, tw, 0, 2.0f);
  ASSERT_TRUE(waitUntil([&] { return recorder.count() == 400; }));
  device.stop();
  std::vector<Recorder::Sent> sent = recorder.sent;
  // The schedule spreads the packets over 83 % of the transmit window, so
  // the frame is due to be gone before its transmit window ends (each
  // offset's place in the window is checked exactly above). The wire shows
  // the spread: the last packet is not due before the window's end is near,
  // counted from the staging, while a loop that ignored the schedule would
  // send all 400, one a pass, in a quarter of the window. A busy machine
  // only runs passes late, so this holds under load; how fast frames drain
  // is zarp_send_bench's figure.
  EXPECT_LE(window, tw);
  EXPECT_GE(sent.back().ns - stagedNs, window / 2) << "schedule window " << window;
  uint64_t shortest = UINT64_MAX;
  for (size_t i = 1; i < sent.size(); ++i) shortest = std::min(shortest, sent[i].ns - sent[i - 1].ns);
  EXPECT_GE(shortest, uint64_t(SingleNetworkTransmissionDevice::kPassPeriodUs) * 1000)
      << "two packets of one frame left in one pass";
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i].first, uint8_t(i)) << "in order";
  EXPECT_EQ(device.takeCompletedCount(), 1u);
  EXPECT_EQ(device.takePacketCount(1, videoChannel), 400u);
  EXPECT_EQ(device.takePacketCount(1, videoChannel), 0u);
}

TEST_F(TransmissionDeviceTest, TheSixtyFirstStagedVideoFrameIsDroppedWithItsLine) {
  LogCapture log;
  SingleNetworkTransmissionDevice device(nullptr, nullptr);  // no thread: frames stay staged
  for (uint16_t s = 1; s <= 60; ++s) stage(device, videoChannel, s, 2, 33333333);
  stage(device, videoChannel, 61, 2, 33333333);
  EXPECT_EQ(device.stagedVideoCount(), 61u);
  EXPECT_FALSE(log.mentions("error code 60"));
  const uint64_t droppedBefore = senderDrops(videoChannel);
  stage(device, audioChannel, 1, 2, 20000000);
  EXPECT_TRUE(log.has(4, "^^^^^^^^^^^^^^", "zarp video error code 60! no.61"));
  EXPECT_EQ(device.stagedVideoCount(), 0u);
  EXPECT_EQ(senderDrops(videoChannel) - droppedBefore, 61u) << "the host reads what was dropped";
  // The backlog line, which every video frame staged past the trigger would
  // repeat, is told for the first of them; the rest are held back.
  EXPECT_TRUE(log.has(4, "||||||||||||||", "zarp video frames staged for sending:16"));
  EXPECT_FALSE(log.mentions("zarp video frames staged for sending:17"));

  // A second overflow within the interval is counted but not told again.
  for (uint16_t s = 62; s <= 122; ++s) stage(device, videoChannel, s, 2, 33333333);
  stage(device, videoChannel, 123, 2, 33333333);
  EXPECT_EQ(senderDrops(videoChannel) - droppedBefore, 122u);
  size_t told = 0;
  for (const LogCapture::Line& line : log.lines()) told += line.message.find("error code 60") != std::string::npos;
  EXPECT_EQ(told, 1u);
}

TEST_F(TransmissionDeviceTest, ChannelsOutsideTheTableAreRefused) {
  LogCapture log;
  SingleNetworkTransmissionDevice device(nullptr, nullptr);
  stage(device, 7, 1, 3, 33333333);
  EXPECT_TRUE(log.has(6, "isValidChannelID", "Invalid channedl ID:7"));
  EXPECT_TRUE(log.mentions("where the hell did you get this channelIDx 7"));
  EXPECT_EQ(device.framesInFlight(), 0u);
}

TEST_F(TransmissionDeviceTest, TheMuxWindowSetsTheTriggerAndOpensTheQueues) {
  SingleNetworkTransmissionDevice device(nullptr, nullptr);
  stage(device, 14, 0, 1, 10000000, 0);
  EXPECT_EQ(device.triggerSpeedingUp(), 15);
  EXPECT_FALSE(device.muxEnabled());
  stage(device, 0, 1, 1, 10000000, 100000000);
  EXPECT_EQ(device.triggerSpeedingUp(), 15);
  EXPECT_TRUE(device.muxEnabled());
  stage(device, 0, 2, 1, 10000000, 5000000);
  EXPECT_EQ(device.triggerSpeedingUp(), 5);
}

TEST_F(TransmissionDeviceTest, FeedbackRetiresAQueuedFrameAndItsRestIsNeverSent) {
  Recorder recorder;
  UDPDeviceID id(0);
  SingleNetworkTransmissionDevice device(&recorder, &id);
  stage(device, videoChannel, 9, 50, 1000000000);  // a long window: packets trickle
  ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 2; }));
  EXPECT_TRUE(device.removeFromSendingQueues(ChannelSequenceID(videoChannel, 9)));
  size_t after = recorder.count();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(recorder.count(), after + 1);  // at most the pass in flight
  EXPECT_EQ(device.framesInFlight(), 0u);
  EXPECT_EQ(device.takeStoppedByFeedbackCount(), 1u);
  EXPECT_EQ(device.takeStoppedByFeedbackCount(), 0u);
  EXPECT_FALSE(device.removeFromSendingQueues(ChannelSequenceID(videoChannel, 9)));
}

TEST_F(TransmissionDeviceTest, WithoutMuxAChannelsNextFrameWaitsForThePreviousOne) {
  Recorder recorder;
  UDPDeviceID id(0);
  SingleNetworkTransmissionDevice device(&recorder, &id);
  Frame a = makeFrame(20, 0), b = makeFrame(20, 100);
  device.stageDataFrame(a.packets, 16, 20000000, std::make_unique<ChannelSequenceID>(0, 1), std::move(a.payload), 0,
                        1.0f);
  device.stageDataFrame(b.packets, 16, 20000000, std::make_unique<ChannelSequenceID>(0, 2), std::move(b.payload), 0,
                        1.0f);
  ASSERT_TRUE(waitUntil([&] { return recorder.count() == 40; }));
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(recorder.sent[i].first, i < 20 ? uint8_t(i) : uint8_t(100 + i - 20));
}

TEST_F(TransmissionDeviceTest, WithMuxFramesOfOneChannelInterleave) {
  Recorder recorder;
  UDPDeviceID id(0);
  SingleNetworkTransmissionDevice device(&recorder, &id);
  Frame a = makeFrame(20, 0), b = makeFrame(20, 100);
  device.stageDataFrame(a.packets, 16, 20000000, std::make_unique<ChannelSequenceID>(0, 1), std::move(a.payload),
                        40000000, 1.0f);
  device.stageDataFrame(b.packets, 16, 20000000, std::make_unique<ChannelSequenceID>(0, 2), std::move(b.payload),
                        40000000, 1.0f);
  ASSERT_TRUE(waitUntil([&] { return recorder.count() == 40; }));
  size_t firstOfB = 40, lastOfA = 0;
  for (size_t i = 0; i < 40; ++i) {
    if (recorder.sent[i].first >= 100) firstOfB = std::min(firstOfB, i);
    if (recorder.sent[i].first < 100) lastOfA = i;
  }
  EXPECT_LT(firstOfB, lastOfA);
}

TEST_F(TransmissionDeviceTest, FrameDelaysFormWindowsOfThirtyOne) {
  Recorder recorder;
  UDPDeviceID id(0);
  SingleNetworkTransmissionDevice device(&recorder, &id);
  // Frames of 2 packets at factor 2: the second packet is beyond the source
  // count, so each frame's send time is noted. Each frame is answered at
  // least kHeldMs after it went, so a window that forms shows a delay.
  constexpr int64_t kHeldMs = 3;
  for (uint16_t s = 1; s <= 31; ++s) {
    stage(device, videoChannel, s, 2, 2000000, 0, 2.0f);
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == size_t(2 * s); }));
    ASSERT_TRUE(waitUntil([&] { return device.framesInFlight() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
    device.removeFromSendingQueues(ChannelSequenceID(videoChannel, s));
    if (s == 30) {
      EXPECT_EQ(device.maxFrameDelayMs(), 0) << "no window before its 31st frame";
    }
  }
  EXPECT_GE(device.maxFrameDelayMs(), kHeldMs) << "the 31st frame closes the window";
  EXPECT_EQ(device.takeCompletedCount(), 31u);
}

// An encoder that counts the frames whose payload is still held: a payload
// goes with its encoder and its packet buffers together.
struct CountedEncoder : SeagullEncoder {
  explicit CountedEncoder(std::atomic<int>& live) : live_(live) { ++live_; }
  ~CountedEncoder() override { --live_; }
  std::atomic<int>& live_;
};

size_t threadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

TEST_F(TransmissionDeviceTest, TeardownWhileSendingFreesEverything) {
  // Stopping and releasing under load; under the sanitizers it also shows
  // that nothing is freed twice or used after.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const size_t threadsBefore = threadCount();
    std::atomic<int> livePayloads{0};
    Recorder recorder;
    UDPDeviceID id(0);
    auto device = std::make_unique<SingleNetworkTransmissionDevice>(&recorder, &id);
    std::atomic<bool> stop{false};
    std::thread feedback([&] {
      for (uint16_t s = 1; !stop.load(); ++s) device->removeFromSendingQueues(ChannelSequenceID(0, uint16_t(s % 40)));
    });
    for (uint16_t s = 1; s <= 40; ++s) {
      Frame f = makeFrame(30);
      f.payload.encoder = std::make_unique<CountedEncoder>(livePayloads);
      device->stageDataFrame(f.packets, 16, 5000000, std::make_unique<ChannelSequenceID>(uint8_t(s % 2), s),
                             std::move(f.payload), s % 3 ? 20000000 : 0, 1.0f);
    }
    std::this_thread::sleep_for(10ms);
    stop.store(true);
    feedback.join();
    device->stop();
    device->deleteVecToDeleteVectorsWhenRelease();
    device.reset();
    EXPECT_EQ(livePayloads.load(), 0) << "frames whose buffers were never released";
    // A joined thread leaves the task list as it exits; the wait only
    // bounds a hang.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }, 60000ms))
        << threadCount() << " threads, " << threadsBefore << " before the device";
  }
}

}  // namespace
}  // namespace zarp
