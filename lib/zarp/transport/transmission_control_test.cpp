// Transmission control, the client transmission control's sync runs, the
// KSY arithmetic, a sync whose answers overtake its sends, and the
// endpoint, without a network.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/device_endpoint.h"
#include "zarp/transport/ksy_synchroniser.h"
#include "zarp/transport/packet_factory.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

using namespace std::chrono_literals;

TEST(KSYArithmetic, SamplesFromFourTimestamps) {
  struct Row {
    uint32_t t1, t2, t3, t4;
    int64_t offset, rtt;
  };
  const Row rows[] = {
      {1000, 1510, 1512, 1030, 496, 28},
      {1000, 1000, 1001, 1004, -1, 3},  // a sum of -3 truncates toward zero
      {1000, 1010, 1030, 1005, 17, 0},  // rtt below zero is stored as 0
  };
  for (const Row& r : rows) {
    KSYTimingSample s = KSYSynchroniserClient::sample(r.t1, r.t2, r.t3, r.t4);
    EXPECT_EQ(s.offset, r.offset) << r.t1 << " " << r.t2;
    EXPECT_EQ(s.rtt, r.rtt);
  }
}

TEST(KSYArithmetic, TheAverageTakesTheSamplesNearestTheSmallestRtt) {
  struct Row {
    const char* label;
    std::vector<KSYTimingSample> samples;
    KSYTimingSample average;
  };
  const Row rows[] = {
      {"rtt 0 takes only 0", {{10, 0}, {20, 1}, {30, 0}}, {20, 0}},
      {"19 takes 19 only", {{10, 19}, {50, 20}}, {10, 19}},
      {"20 takes 20 and 21", {{10, 20}, {20, 21}, {90, 22}}, {15, 20}},
      {"100 takes 100 to 105", {{1, 100}, {2, 105}, {3, 106}, {6, 103}}, {3, 102}},
      {"one sample", {{-7, 4}}, {-7, 4}},
      {"none", {}, {0, 0}},
  };
  for (const Row& r : rows) {
    KSYTimingSample a = KSYSynchroniserClient::calculateAverageTimeOffset(r.samples);
    EXPECT_EQ(a.offset, r.average.offset) << r.label;
    EXPECT_EQ(a.rtt, r.average.rtt) << r.label;
  }
}

// A peer that answers each timing request before the send returns: on a
// busy machine the requester's thread is put off after its datagram left,
// and the listener thread takes the response first.
class AnswerWithinTheSend : public KSYSynchroniserClientDelegate {
 public:
  void send(std::unique_ptr<TimingPacket> request, uint8_t, const sockaddr_in& to, const UDPDeviceID* device) override {
    PacketFactory factory;
    std::vector<uint8_t> wire = request->serialise(ZARPClockSource::nowMs());
    auto sent = factory.packet(wire.data(), int(wire.size()), true);
    auto* asSent = dynamic_cast<TimingPacket*>(sent.get());
    ASSERT_NE(asSent, nullptr);
    wire = TimingPacket(*asSent, ZARPClockSource::nowMs()).serialise(ZARPClockSource::nowMs());
    std::unique_ptr<ZARPPacket> answer = factory.packet(wire.data(), int(wire.size()), true);
    ASSERT_NE(dynamic_cast<TimingPacket*>(answer.get()), nullptr);
    synchroniser->ingest(std::unique_ptr<TimingPacket>(static_cast<TimingPacket*>(answer.release())), to, device,
                         ZARPClockSource::nowMs(), 0);
  }
  void timeSyncDidComplete(const UDPDeviceID*, int64_t, int64_t) override { completed = true; }
  void timeSyncDidFail(const UDPDeviceID*) override { failed = true; }

  KSYSynchroniserClient* synchroniser = nullptr;
  std::atomic<bool> completed{false}, failed{false};
};

TEST(KSYSynchroniser, AResponseThatComesBeforeItsSendReturnsCounts) {
  zarpClientFlag.store(true);
  ksyRunFlag.store(true);
  AnswerWithinTheSend peer;
  auto sync = std::make_shared<KSYSynchroniserClient>(&peer);
  peer.synchroniser = sync.get();
  UDPDeviceID device(1);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kZarpPort);
  sync->startSync(7, server, &device);
  // The time-out ends a sync whose responses were refused; the wait only
  // bounds a hang.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!peer.completed.load() && !peer.failed.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(peer.completed.load());
  EXPECT_FALSE(peer.failed.load());
  EXPECT_GE(sync->sampleCount(), sync->samplesToComplete);
  sync->cancel();
  sync->waitIdle();
  zarpClientFlag.store(false);
}

// A UDP device that is only an id.
class IdOnlyDevice : public UDPDevice {
 public:
  explicit IdOnlyDevice(int32_t id) : id_(id) {}
  const UDPDeviceID* deviceID() const override { return &id_; }

 private:
  UDPDeviceID id_;
};

class TransmissionControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zarpClientFlag.store(true);
    ksyRunFlag.store(true);
    watchDogRunFlag.store(true);
    sendLoopRunFlag.store(true);
  }
  void TearDown() override { zarpClientFlag.store(false); }
  std::unique_ptr<ClientTransmissionControl> control(std::set<UDPDevice*> devices) {
    auto c = std::make_unique<ClientTransmissionControl>(devices, "10.1.2.3", kZarpPort, nullptr, "");
    c->initStatsEngine(nullptr, 10, "none", 1);
    return c;
  }
  IdOnlyDevice one{1}, two{2};
};

TEST_F(TransmissionControlTest, FramesNeedPacketsAKeyAndWhereAskedAnEncoder) {
  LogCapture log;
  auto c = control({&one});
  uint8_t packet[5] = {};
  c->transmitDataFrame({}, 5, std::make_unique<ChannelSequenceID>(0, 1), 1000, {}, 0, true, 2.0f);
  EXPECT_TRUE(log.has(1, "TransmissionControl::transmitDataFrame", "Invalid input parameters"));
  EXPECT_EQ(c->lastSendTimeMs(), 0u);
  c->transmitDataFrame({packet}, 5, std::make_unique<ChannelSequenceID>(0, 1), 1000, {}, 0, true, 2.0f);
  EXPECT_TRUE(log.has(1, "TransmissionControl::transmitDataFrame", "Invalid input encoder"));
  c->transmitDataFrame({packet}, 5, std::make_unique<ChannelSequenceID>(14, 0), 10000000, {}, 0, false, 1.0f);
  EXPECT_NE(c->lastSendTimeMs(), 0u);
  EXPECT_EQ(c->singleNetworkTransmissionDevice(&one)->framesInFlight(), 1u);
}

TEST_F(TransmissionControlTest, TwoSendingDevicesStageNothingButRecordTheSend) {
  LogCapture log;
  auto c = control({&one, &two});
  uint8_t packet[5] = {};
  FramePayload payload;
  payload.encoder = std::make_unique<SeagullEncoder>();
  c->transmitDataFrame({packet, packet}, 5, std::make_unique<ChannelSequenceID>(0, 9), 1000, std::move(payload), 0,
                       true, 2.0f);
  EXPECT_TRUE(log.has(1, "TransmissionControl::transmitDataFrame", "sendPacketsAcrossTXDevices NOT USED!"));
  EXPECT_EQ(c->statsEngine()->findNumOfPacketInFrameIncludingFEC(ChannelSequenceID(0, 9).key()), 2);
  EXPECT_NE(c->lastSendTimeMs(), 0u);
}

TEST_F(TransmissionControlTest, MultiUnicastAcknowledgementsCountPerChannelAndSequence) {
  auto c = control({&one});
  c->setNumOfReceivers(3);
  ChannelSequenceID video(0, 300), audio(1, 300);
  c->updateMultiUnicastDestAddresses(&video);
  c->updateMultiUnicastDestAddresses(&audio);  // another frame: does not add up
  c->updateMultiUnicastDestAddresses(&video);
  EXPECT_FALSE(c->multiUnicastCanCallRemove(&video));
  c->updateMultiUnicastDestAddresses(&video);
  EXPECT_TRUE(c->multiUnicastCanCallRemove(&video));
  EXPECT_FALSE(c->multiUnicastCanCallRemove(&video));  // the count is gone
  c->updateMultiUnicastDestAddresses(&video);
  EXPECT_FALSE(c->multiUnicastCanCallRemove(&video));
}

TEST_F(TransmissionControlTest, TheTwentyFirstChannelEvictsTheOldestRecordAndItsEntry) {
  auto c = control({&one});
  sockaddr_in from{};
  from.sin_family = AF_INET;
  std::vector<uint64_t> keys;
  for (uint16_t port = 1; port <= 21; ++port) {
    from.sin_port = htons(port);
    c->dataHasBeenReceived(one.deviceID(), from, 10);
    keys.push_back(UDPChannelDescriptor(one.deviceID(), from).key());
  }
  EXPECT_EQ(c->performanceRecordCount(), 20u);
  EXPECT_EQ(c->channelPerformanceMetrics(keys.front()), nullptr);
  EXPECT_NE(c->channelPerformanceMetrics(keys.back()), nullptr);
  uint64_t last = c->lastReceiveTimeMs();
  std::this_thread::sleep_for(2ms);
  c->dataHasBeenReceived(one.deviceID(), from, -1);
  EXPECT_EQ(c->lastReceiveTimeMs(), last);
}

struct SyncOutcome : ClientTransmissionControlDelegate {
  std::vector<bool> outcomes;
  void timeSyncDidComplete(bool success) override { outcomes.push_back(success); }
};

TEST_F(TransmissionControlTest, ARunSucceedsWhenOneSynchroniserCompletes) {
  auto c = control({&one, &two});
  SyncOutcome outcome;
  c->setDelegate(&outcome);
  int64_t before = ZARPClockSource::offsetMs();
  LogCapture log;
  c->performTimeSync(7);
  EXPECT_EQ(c->pendingSynchronisers(), 2u);
  c->performTimeSync(7);
  EXPECT_TRUE(log.mentions("Illegal attempt to perform time sync while time sync is in progress"));
  c->timeSyncDidComplete(one.deviceID(), 40, 2);
  EXPECT_TRUE(outcome.outcomes.empty());
  c->timeSyncDidFail(two.deviceID());
  ASSERT_EQ(outcome.outcomes, std::vector<bool>{true});
  EXPECT_EQ(ZARPClockSource::offsetMs(), before + 40);
  ZARPClockSource::addOffsetMs(-40);
  c->stopSynchronisers();
}

TEST_F(TransmissionControlTest, ARunWhereEverySynchroniserFailsLeavesTheClock) {
  auto c = control({&one, &two});
  SyncOutcome outcome;
  c->setDelegate(&outcome);
  int64_t before = ZARPClockSource::offsetMs();
  c->performTimeSync(7);
  c->timeSyncDidFail(one.deviceID());
  c->timeSyncDidFail(two.deviceID());
  ASSERT_EQ(outcome.outcomes, std::vector<bool>{false});
  EXPECT_EQ(ZARPClockSource::offsetMs(), before);
  EXPECT_EQ(c->failedSyncs(), 2u);
}

TEST_F(TransmissionControlTest, ALocalTransmitterAnswersRequestsFromANewSynchroniser) {
  auto c = control({&one});
  zarpLocalTx.store(true);
  LogCapture log;
  sockaddr_in from{};
  c->timingPacketReceived(std::make_unique<TimingPacket>(7), from, one.deviceID(), 100, 1);
  zarpLocalTx.store(false);
  EXPECT_TRUE(log.has(2, "ClientTransmissionControl.timingPacketReceived", "New KSYSynchroniserClient created"));
  EXPECT_EQ(c->pendingSynchronisers(), 1u);
}

// The endpoint with a sending device that has no delegate: what it sends
// stays staged.
class EndpointTest : public TransmissionControlTest {};

// A send timed from before to after it: the pacing check reads the clock
// somewhere in between.
struct TimedSend {
  uint64_t start, end;
};

TEST_F(EndpointTest, FirstAndMarkedBundlesAreLoggedAndPacingIsChecked) {
  LogCapture log;
  auto c = control({&one});
  {
    SingleDeviceEndPoint endpoint(c.get(), 7, nullptr, ConnectionTiming{});
    StreamEncoder* video = endpoint.addStreamEncoder(StreamID(0, t_video));
    uint8_t frame[100] = {};
    video->addStreamWithNextIndex(nullptr, frame, sizeof frame, nullptr);
    int frames = 0;
    uint64_t offPaceBefore = 0;  // before the last send
    // The window may be worked out from the moment the send begins.
    auto send = [&](const std::function<uint64_t(uint64_t start)>& window) {
      offPaceBefore = endpoint.offPaceBundles(true);
      TimedSend t{};
      t.start = ZARPClockSource::monotonicNs();
      endpoint.sendBundle(videoChannel, 0, window(t.start), {video}, 0);
      t.end = ZARPClockSource::monotonicNs();
      ++frames;
      return t;
    };
    auto fixed = [](uint64_t ns) { return [ns](uint64_t) { return ns; }; };
    // Counted for every bundle; the line goes out for the first and is then
    // rate-limited.
    auto warned = [&] { return endpoint.offPaceBundles(true) > offPaceBefore; };
    const uint64_t ms = 1000000;

    TimedSend last = send(fixed(33333333));
    EXPECT_TRUE(log.has(4, "\u2705Send.StreamBundle", "video.deviceID:7, frameID:1, timestamp:0ms, txWi:33, muxWi:0"));
    EXPECT_TRUE(warned()) << "the first frame has no send before it";
    EXPECT_TRUE(log.has(4, "!!!!!!!!!!!!video!!!!!!!!!!!!!! ZARP.Tx warning", "frameID: 1 "));

    // Inside the window: the interval the check saw between two sends is at
    // least the gap between them, so a window beginning at that gap holds it
    // whenever the two sends took no more than 14 ms together; a pair that took
    // longer on a busy machine proves nothing and is tried again.
    bool conclusive = false;
    for (auto pause = 1ms; !conclusive && pause < 10s; pause *= 2) {
      const TimedSend now = send([&](uint64_t start) { return start - last.end + 7 * ms; });
      conclusive = (now.end - now.start) + (last.end - last.start) <= 14 * ms;
      if (conclusive)
        EXPECT_FALSE(warned()) << "frame " << frames << ", " << (now.start - last.end) / ms << " ms on";
      else
        std::this_thread::sleep_for(pause);
      last = now;
    }
    EXPECT_TRUE(conclusive) << "no pair of sends took under 14 ms";

    // Late: 45 ms after the last send ended, past a 33 ms window by more
    // than 7 ms however long the sends took.
    std::this_thread::sleep_for(45ms);
    last = send(fixed(33333333));
    EXPECT_TRUE(warned()) << "45 ms after a send in a 33 ms window";
    // Early: straight after, in an hour's window.
    send(fixed(3600000 * ms));
    EXPECT_TRUE(warned()) << "straight after a send in an hour's window";

    while (frames < 200) send(fixed(33333333));
    EXPECT_TRUE(log.has(4, "\u2705Send.StreamBundle", "frameID:200,"));
    debugZarpLocalRx.store(true);
    endpoint.sendBundle(videoChannel, 0, 33333333, {video}, 0);
    debugZarpLocalRx.store(false);
    EXPECT_TRUE(log.mentions("debugZarpLocalRx.TRUE.NO sendBundle!!!"));
  }
  c.reset();
}

// A machine too loaded to keep the pace sends every bundle off it: each is
// counted, and each kind's warning goes out once while that repeats.
TEST_F(EndpointTest, PacingWarningsAreLimitedPerKind) {
  struct Row {
    const char* what;
    uint8_t channel;
    ZARPNetworkStreamType type;
    const char* tag;
  };
  const Row rows[] = {
      {"video", videoChannel, t_video, "!!!!!!!!!!!!video!!!!!!!!!!!!!! ZARP.Tx warning"},
      {"audio", audioChannel, t_audio, "!!!!!!!!!!!!audio!!!!!!!!!!! ZARP.Tx warning"},
  };
  constexpr int kBundles = 100;
  auto c = control({&one});
  {
    SingleDeviceEndPoint endpoint(c.get(), 7, nullptr, ConnectionTiming{});
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      StreamEncoder* encoder = endpoint.addStreamEncoder(StreamID(0, row.type));
      uint8_t frame[100] = {};
      encoder->addStreamWithNextIndex(nullptr, frame, sizeof frame, nullptr);
      LogCapture log;
      // An hour's window: every bundle is early.
      for (int i = 0; i < kBundles; ++i) endpoint.sendBundle(row.channel, 0, 3600000000000ull, {encoder}, 0);
      size_t warnings = 0;
      for (const LogCapture::Line& line : log.lines()) warnings += line.level == 4 && line.tag == row.tag;
      EXPECT_EQ(warnings, 1u);
      EXPECT_EQ(endpoint.offPaceBundles(row.channel == videoChannel), uint64_t(kBundles));
    }
  }
  c.reset();
}

struct EndpointEvents : SingleDeviceEndPointDelegate {
  std::vector<uint32_t> latency;
  int connects = 0;
  // The control's last receive time as the link came up, when watched.
  ClientTransmissionControl* control = nullptr;
  uint64_t receivedAtConnect = 0;
  void retunTransmissionLatency(uint32_t deviceID, uint32_t l, uint32_t ping) override {
    latency = {deviceID, l, ping};
  }
  void didConnect(uint32_t) override {
    ++connects;
    if (control) receivedAtConnect = control->lastReceiveTimeMs();
  }
};

// A packet as the factory builds it from its wire form.
std::unique_ptr<ZARPPacket> received(const std::vector<uint8_t>& wire) {
  return PacketFactory().packet(wire.data(), int(wire.size()), true);
}

std::vector<uint8_t> infoPacket(uint8_t subtype, uint16_t a, uint16_t b) {
  return TransmissionStatsPacket(7, 0, 0, 0, 0, {}, {}, a, b, 0, subtype).serialise();
}

TEST_F(EndpointTest, ControlPacketsReachTheirConsumersOnlyFromTheSessionsPeer) {
  auto c = control({&one});
  EndpointEvents events;
  SingleDeviceEndPoint endpoint(c.get(), 7, &events, ConnectionTiming{});
  const sockaddr_in server = c->serverAddress();
  sockaddr_in stranger = server;
  stranger.sin_port = htons(4444);
  endpoint.ingestUDPPacket(received(infoPacket(0x20, 150, 400)), stranger, one.deviceID(), 13, 0);
  EXPECT_TRUE(events.latency.empty());
  endpoint.ingestUDPPacket(received(infoPacket(0x20, 150, 400)), server, one.deviceID(), 13, 0);
  EXPECT_EQ(events.latency, (std::vector<uint32_t>{7, 400, 150}));
  endpoint.ingestUDPPacket(received(infoPacket(0x30, 0, 9)), server, one.deviceID(), 13, 0);
  EXPECT_EQ(c->statsEngine()->connectionQuality(), 9u);
  // Outside the local-transmit mode a heartbeat is not answered.
  SingleNetworkTransmissionDevice* device = c->singleNetworkTransmissionDevice(&one);
  size_t before = device->framesInFlight();
  endpoint.ingestUDPPacket(received(HeartBeatPacket(7).serialise()), server, one.deviceID(), 5, 0);
  EXPECT_EQ(device->framesInFlight(), before);
  EXPECT_NE(c->lastReceiveTimeMs(), 0u);
}

TEST_F(EndpointTest, ALocalTransmitterAnswersAHeartbeatAndCountsAsConnected) {
  zarpLocalTx.store(true);
  localTxMode.store(LocalTxMode::unicast);
  auto c = control({&one});
  EndpointEvents events;
  events.control = c.get();
  {
    SingleDeviceEndPoint endpoint(c.get(), 7, &events, ConnectionTiming{});
    SingleNetworkTransmissionDevice* device = c->singleNetworkTransmissionDevice(&one);
    size_t before = device->framesInFlight();
    const uint64_t heardFrom = ZARPClockSource::monotonicMs();
    endpoint.ingestUDPPacket(received(HeartBeatPacket(7).serialise()), c->serverAddress(), one.deviceID(), 5, 0);
    EXPECT_EQ(device->framesInFlight(), before + 1);
    EXPECT_EQ(endpoint.connectionActiveValue(), 1);
    EXPECT_EQ(events.connects, 1);
    // The heartbeat was counted before it brought the link up: the
    // watchdog's next tick finds a live link, not one silent since start.
    EXPECT_GE(events.receivedAtConnect, heardFrom);
  }
  zarpLocalTx.store(false);
  localTxMode.store(LocalTxMode::none);
}

}  // namespace
}  // namespace zarp
