// The ZARP client's tables and small decision makers: the node table, the
// session key's decoding, the in-order check across the counter's wrap and
// a sender's restart, the receive queue's order across the protocol clock's
// wrap, the queue cap and what a client loses at it, the flight-time
// percentile, the delivery-latency clamp and the control packets' repeat
// gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zarp/client/client_thread.h"
#include "zarp/client/control_repeat_gate.h"
#include "zarp/client/flight_time.h"
#include "zarp/client/node_table.h"
#include "zarp/client/rx_order.h"
#include "zarp/client/session_key.h"
#include "zarp/client/zarp_client.h"
#include "zarp/client/zarp_client_delegate.h"
#include "zarp/transport/clock_source.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

// One lookup and its expected answer: type, receiving and local go in, and the fields from node on
// are what must come back. The label only names the row in a failure message.
struct NodeRow {
  const char* label;
  uint32_t type;
  bool receiving;
  bool local;
  uint8_t node, source;
  uint32_t maxLatency, period;
  uint8_t skip, inform;
};

// The flags matter as much as the type. Type 24 has a maximum latency of 3000 ms when receiving
// and 350 when not, and type 0 changes its source from server to local transmitter with the local
// flag.
TEST(NodeTable, EveryRowOfTheTable) {
  // clang-format off
  const NodeRow rows[] = {
    {"24 receiving",            24, true,  false, zarpRxNode, zarpServerSource, 3000, 70, 0, 1},
    {"24 not receiving",        24, false, false, zarpRxNode, zarpServerSource, 350, 70, 0, 1},
    {"30 not receiving",        30, false, true,  zarpRxNode, zarpServerSource, 350, 70, 0, 1},
    {"10 cloud",                10, false, false, zarpRxNode, zarpServerSource, 3000, 50, 0, 1},
    {"28 local",                28, false, true,  zarpRxNode, zarpLocalTxSource, 3000, 50, 0, 1},
    {"26 local",                26, true,  true,  zarpTxAndRxNode, zarpServerSource, 3000, 100, 0, 1},
    {"4 receiving",             4,  true,  false, zarpTxNode, zarpClientSource, 3000, 100, 1, 0},
    {"5 not receiving",         5,  false, false, zarpTxNode, zarpClientSource, 3000, 100, 1, 0},
    {"0 receiving",             0,  true,  false, zarpRxNode, zarpServerSource, 3000, 70, 0, 0},
    {"0 receiving local",       0,  true,  true,  zarpRxNode, zarpLocalTxSource, 3000, 70, 0, 0},
    {"34 not receiving",        34, false, false, zarpTxNode, zarpClientSource, 3000, 100, 1, 0},
    {"17 not receiving local",  17, false, true,  zarpTxNode, zarpLocalTxSource, 3000, 100, 1, 0},
    // Outside the table: the recorder row, never a listener without pause.
    {"40 not receiving",        40, false, false, zarpTxNode, zarpClientSource, 3000, 100, 1, 0},
    {"255 receiving",           255, true, false, zarpRxNode, zarpServerSource, 3000, 70, 0, 0},
  };
  // clang-format on
  for (const NodeRow& r : rows) {
    NodeCommunicationDetails d = getZARPNodeCommunicationDetails(r.type, r.receiving, r.local);
    EXPECT_EQ(d.deviceType, r.type) << r.label;
    EXPECT_EQ(d.nodeType, r.node) << r.label;
    EXPECT_EQ(d.connQualitySource, r.source) << r.label;
    EXPECT_EQ(d.maxLatencyMs, r.maxLatency) << r.label;
    EXPECT_EQ(d.listenerPeriodUs, r.period) << r.label;
    EXPECT_EQ(d.skipRxBuffering, r.skip) << r.label;
    EXPECT_EQ(d.needToInformServer, r.inform) << r.label;
  }
  // The latency names belong to the exact values 350 and 3000 used in the table. A value without a
  // name, such as 0 here or node type 7 below, gives an "Invalid..." text rather than a failure.
  EXPECT_EQ(maxLatencyLevelName(350), "maxLatencyLevel1");
  EXPECT_EQ(maxLatencyLevelName(3000), "maxLatencyLevel2");
  EXPECT_EQ(maxLatencyLevelName(0), "InvalidLatencyLevel");
  EXPECT_EQ(nodeTypeName(7), "InvalidNode");
  EXPECT_EQ(connQualitySourceName(9), "InvalidSource");
}

// Four characters carry 24 bits, so three bytes. Where decoding stops inside a group, two
// characters still give one byte and three give two, but a single one holds six bits, too few for
// a byte. So "QU*JD" stops with 12 bits in hand: 'A' comes out and the last four bits are dropped.
TEST(SessionKey, DecodingStopsWhereTheAlphabetEnds) {
  struct Row {
    const char* label;
    std::string text;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"empty", "", {}},
      {"one group", "QUJD", {'A', 'B', 'C'}},
      {"two trailing characters", "QUJDRA==", {'A', 'B', 'C', 'D'}},
      {"three trailing characters", "QUJDREU=", {'A', 'B', 'C', 'D', 'E'}},
      {"a single trailing character gives nothing", "QUJDR", {'A', 'B', 'C'}},
      {"stops at the first =", "QQ==QUJD", {'A'}},
      {"a stranger before four characters", "QU*JD", {'A'}},
      {"a stranger after a group", "QUJD*QUJD", {'A', 'B', 'C'}},
      {"line breaks and blanks are skipped", "QU\r\nJD QU\tJD\n", {'A', 'B', 'C', 'A', 'B', 'C'}},
  };
  // Bad input shows only as a shorter result, so a caller has to judge the key by its length.
  for (const Row& r : rows) EXPECT_EQ(decodeSessionKey(r.text), r.bytes) << r.label;
}

TEST(SessionKey, AKeyWrappedAtSeventySixCharactersDecodesWhole) {
  std::string text;
  for (int i = 0; i < 1384; ++i) text += "ABCD"[i % 4];  // 1384 characters: 1038 bytes
  std::string wrapped;
  // 76 is a multiple of four, so these line breaks fall between groups: 18 full lines and a last
  // one of 16 characters. A break inside a group is tested by the "line breaks and blanks" row
  // above.
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\n";
  EXPECT_EQ(decodeSessionKey(wrapped).size(), kLongestDatagram);
}

// The 76 characters are well formed, 19 groups of three bytes, so it is the length alone that
// makes the start fail. A refused start must also leave no endpoint behind.
TEST(SessionKey, AClientRefusesAKeyTooShortForADatagram) {
  LogCapture log;
  ZARPClient client(nullptr, nullptr, 10, "lo", "");
  std::string text(76, 'A');  // 57 bytes
  EXPECT_FALSE(client.startClient(0, 7, "127.0.0.1", text, "none", 1, 120, 255, false, "", kZarpPort));
  EXPECT_TRUE(log.has(6, "ZARPClient::startClient", "session key too short: 57 bytes, datagrams need 1038"));
  EXPECT_EQ(client.endpoint(), nullptr);
}

// The loop runs over counters and indexes the other lists unchecked, so verdicts, and times unless
// it is empty, need at least as many entries.
struct OrderRow {
  const char* label;
  std::vector<uint16_t> counters;
  std::vector<uint32_t> times;  // send ms; empty: 17 ms apart
  std::vector<InOrderCheck::Verdict> verdicts;
};

// Steps are taken modulo 65536 and read as signed: 65535 to 0 is +1, and 3 to 65534 is -5, so
// past. A step back of up to 512 is past (1000 to 488), a longer one a restart (20000 to 1). Time
// can overrule a short step: 300 to 1 is only -299, but the bundle was sent 7000 ms later, beyond
// the span of 6000, so it is a restart.
TEST(InOrderCheck, CountersCompareAsSerialNumbers) {
  using V = InOrderCheck::Verdict;
  const V a = V::accepted, p = V::past, r = V::restart;
  const OrderRow rows[] = {
      {"first is always taken", {900}, {}, {a}},
      {"a forward jump is taken, the bundle it skipped is past", {5, 6, 8, 7}, {}, {a, a, a, p}},
      {"a duplicate is past", {5, 5}, {}, {a, p}},
      {"after 65535 comes 0", {65534, 65535, 0, 1}, {}, {a, a, a, a}},
      {"loss at the wrap keeps delivering", {65530, 65533, 2, 3}, {}, {a, a, a, a}},
      {"a late bundle from before the wrap is past", {65535, 3, 65534}, {}, {a, a, p}},
      {"a backward jump of more than 512 is a restart", {20000, 1, 2}, {}, {a, r, a}},
      {"512 back is still past", {1000, 488}, {}, {a, p}},
      {"a small counter from a newer sender is a restart", {300, 1}, {1000, 1000 + 7000}, {a, r}},
      {"a small step back within the span is past", {300, 299}, {1000, 1017}, {a, p}},
  };
  for (const OrderRow& row : rows) {
    // A new check for each row, since it remembers the last counter it took. After a restart that
    // is the new sender's counter, which is why 2 is accepted after 20000 and 1.
    InOrderCheck check("video");
    for (size_t i = 0; i < row.counters.size(); ++i) {
      // At 17 ms apart the longest row spans 51 ms, far below the 6000 passed in, so in rows
      // without times the counters alone decide.
      uint32_t t = row.times.empty() ? uint32_t(i * 17) : row.times[i];
      EXPECT_EQ(check.check(row.counters[i], t, 6000), row.verdicts[i]) << row.label << " #" << i;
    }
  }
}

// The first call only sets the last delivered counter to 8. The second is one step back and 17 ms
// later, so it counts as past and not as a restart, and the line names 8 + 1 as the expected
// frame.
TEST(InOrderCheck, APastFrameIsLoggedWithTheExpectedOne) {
  LogCapture log;
  InOrderCheck check("video");
  check.check(8, 0, 6000);
  check.check(7, 17, 6000);
  EXPECT_TRUE(log.has(2, "ZARPClient::isVideoFrameInOrder",
                      "Attempted to process past frameID: 7, lastDeliveredVideoFrame: 8, nextExpectedFrameID: 9"));
}

// A bundle without streams: the queue tests look only at its sequence and send time.
std::unique_ptr<StreamBundle> bundle(uint16_t sequence, uint32_t timestamp) {
  return std::make_unique<StreamBundle>(videoChannel, sequence, timestamp, StreamBundle::kKind, std::vector<Stream*>{});
}

TEST(RxBundleQueue, KeepsSendOrderAcrossTheClockWrap) {
  struct Row {
    const char* label;
    std::vector<uint32_t> arrivals;
    std::vector<uint16_t> order;  // sequences = arrival index
  };
  // In the wrap row the first and third times lie 16 and 6 ms before the wrap, the others 5 and 1
  // ms after it. Compared as plain numbers, 1 and 5 would come out first; by signed distance the
  // order is -16, -6, 1, 5, which is arrivals 0, 2, 3, 1.
  const Row rows[] = {
      {"equal times keep arrival order", {100, 100, 100}, {0, 1, 2}},
      {"an earlier time that arrives later goes first", {100, 120, 110}, {0, 2, 1}},
      {"across the 32-bit wrap", {0xFFFFFFF0u, 5, 0xFFFFFFFAu, 1}, {0, 2, 3, 1}},
  };
  for (const Row& r : rows) {
    RxBundleQueue q;
    for (size_t i = 0; i < r.arrivals.size(); ++i) q.insert({bundle(uint16_t(i), r.arrivals[i]), 0});
    std::vector<uint16_t> got;
    while (!q.empty()) got.push_back(q.popFront().bundle->sequence);
    EXPECT_EQ(got, r.order) << r.label;
  }
}

// The due time is send + flight + latency, so 1000 + 10 + 120 = 1130 and 1129 is one too early.
// From 0xFFFFFFF0 the same 130 ms wrap to 0x72. At 0xFFFFFFFF the signed distance to that is -115,
// so the bundle is not due, although the plain number is far larger.
TEST(RxBundleQueue, DueChecksUseSignedDistances) {
  struct Row {
    const char* label;
    uint32_t send, flight, latency, now;
    bool due;
  };
  const Row rows[] = {
      {"not yet", 1000, 10, 120, 1129, false},
      {"exactly due", 1000, 10, 120, 1130, true},
      {"due time wraps, now has not", 0xFFFFFFF0u, 10, 120, 0xFFFFFFFFu, false},
      {"due time wraps, now too", 0xFFFFFFF0u, 10, 120, 0x72, true},
      {"now wrapped, due long past", 0xFFFFFF00u, 10, 20, 5, true},
  };
  for (const Row& r : rows) EXPECT_EQ(isDue(dueTimeMs(r.send, r.flight, r.latency), r.now), r.due) << r.label;
  // 3 lies five milliseconds after 0xFFFFFFFE across the wrap, so swapping the arguments must turn
  // the answer round.
  EXPECT_TRUE(receivedAfterSent(3, 0xFFFFFFFEu));
  EXPECT_FALSE(receivedAfterSent(0xFFFFFFFEu, 3));
}

// Doubling applies only above a floor of 180. 120 ms expects 11 bundles, and 22 is below the
// floor, while 3000 ms expects 184 and gets 368.
TEST(RxBundleQueue, TheCapHoldsTwiceTheQueueTheLatencyExpects) {
  EXPECT_EQ(rxQueueCap(expectedQueueSize(120)), 180u);
  EXPECT_EQ(expectedQueueSize(3000), 184);
  EXPECT_EQ(rxQueueCap(expectedQueueSize(3000)), 368u);
  EXPECT_EQ(rxQueueCap(0), 180u);
}

// Counts what reaches the application.
struct CountingDelegate : ZARPClientDelegate {
  // The delegate owns the bundle it is handed: it releases the streams first, and the bundle
  // itself goes when the parameter does.
  void didReceive(std::unique_ptr<StreamBundle> bundle) override {
    bundle->releaseStreams();
    ++delivered;
  }
  std::atomic<int> delivered{0};
};

// One channel's expected log line. The text stops before the number lost in all, which the test
// appends; the two texts differ in a dot after 180, so they can't be built from one string.
struct CapRow {
  const char* label;
  uint8_t channel;
  const char* tag;
  const char* text;
};

TEST(RxBundleQueue, AQueueAtItsCapIsEmptiedWithAnErrorLineAndCounted) {
  const CapRow rows[] = {{"video", videoChannel, "ZARPClient::ingestRxVid", "maxRxQueueSize.Err.180.: 180 video"},
                         {"audio", audioChannel, "ZARPClient::ingestRxAu", "maxRxQueueSize.Err.180: 180 audio"}};
  for (const CapRow& row : rows) {
    SCOPED_TRACE(row.label);
    LogCapture log;
    // Declared before the client, which gets its plain address, so it is destroyed after the
    // client.
    CountingDelegate delegate;
    ZARPClient client(&delegate, nullptr, 10, "lo", "");
    client.didConnect(7);
    const bool video = row.channel == videoChannel;
    // The loops below are built on a cap of 180, so any other value ends the test here.
    ASSERT_EQ(client.rxQueueCapInForce(video), 180u);
    // A minute ahead of the receiver's clock: none falls due while the
    // queue fills.
    const uint32_t sendMs = ZARPClockSource::nowMs() + 60000;
    auto receive = [&](uint16_t sequence) {
      client.didReceiveBundle(std::make_unique<StreamBundle>(row.channel, sequence, sendMs + sequence,
                                                             StreamBundle::kKind, std::vector<Stream*>{}),
                              7);
    };
    for (uint16_t sequence = 1; sequence <= 180; ++sequence) receive(sequence);
    EXPECT_EQ(client.rxQueueSize(video), 180u);
    EXPECT_EQ(client.rxBundlesDroppedAtCap(video), 0u);
    EXPECT_FALSE(log.mentions("maxRxQueueSize"));
    // The 181st empties the queue and is kept alone; the loss prints (level
    // 6) with its count.
    receive(181);
    EXPECT_EQ(client.rxQueueSize(video), 1u);
    EXPECT_EQ(client.rxBundlesDroppedAtCap(video), 180u);
    // Each channel has its own loss count, so a full video queue must not show up under audio, nor
    // the reverse.
    EXPECT_EQ(client.rxBundlesDroppedAtCap(!video), 0u);
    EXPECT_TRUE(log.has(6, row.tag, std::string(row.text) + " bundles dropped (180 in all)"));
    // Bundle 181 is already queued, so 182 to 360 bring the queue back to 180, and 361 empties it
    // a second time: 180 + 180 = 360.
    for (uint16_t sequence = 182; sequence <= 361; ++sequence) receive(sequence);
    EXPECT_EQ(client.rxBundlesDroppedAtCap(video), 360u);
    // A second loss within the line's interval is counted but held back.
    EXPECT_FALSE(log.has(6, row.tag, std::string(row.text) + " bundles dropped (360 in all)"));
    // Bundles lost at the cap don't reach the delegate, and the one still queued is a minute from
    // its due time.
    EXPECT_EQ(delegate.delivered.load(), 0);
    client.shutdown();
  }
}

TEST(FlightTime, NinetyFifthPercentileOfAThousandAndOneSamples) {
  FlightTimeEstimator f;
  // The first 1000 calls return the starting value of 10 ms, since a result needs 1001 samples.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(f.calc(5, true), 10u);
  // This sample completes the batch. The single 80 lies above the 95th percentile, so the answer
  // stays at 5, and the pending samples are used up.
  EXPECT_EQ(f.calc(80, true), 5u);
  EXPECT_TRUE(f.measured());
  EXPECT_EQ(f.measuredMs(), 5u);
  EXPECT_EQ(f.pendingSamples(), 0u);

  std::vector<uint32_t> samples;
  // Filled in falling order, 1001 down to 1, so the right answer can't come from the input order.
  // The position counts from zero, which is why 950 holds the value 951.
  for (uint32_t i = 1; i <= 1001; ++i) samples.push_back(1002 - i);
  EXPECT_EQ(percentile95(samples), 951u);  // position 950 of 1..1001
}

TEST(FlightTime, SamplesAboveThreeSecondsAreRefused) {
  LogCapture log;
  FlightTimeEstimator f;
  // A refused sample still gets an answer, the current 10 ms, but isn't kept. The limit itself is
  // allowed: 3000 is stored further down.
  EXPECT_EQ(f.calc(3001, false), 10u);
  EXPECT_EQ(f.pendingSamples(), 0u);
  EXPECT_TRUE(log.has(1, "ZARPClient::flightTimeCalc", "Err.high.flightTime: 3001, audioChannel"));
  f.calc(3000, true);
  EXPECT_EQ(f.pendingSamples(), 1u);
  f.reset();
  EXPECT_EQ(f.pendingSamples(), 0u);
  EXPECT_EQ(f.measuredMs(), 10u);
}

TEST(DeliveryLatency, ClampsAndQueueExpectations) {
  struct Row {
    uint32_t requested, maxLatency, expected;
  };
  // The minimum wins when the bounds cross: with a maximum of 0, a request for 100 gives 20.
  // std::clamp doesn't allow a low bound above the high one, so it can't simply replace this
  // function.
  const Row rows[] = {{10, 3000, 20}, {5000, 3000, 3000}, {400, 350, 350}, {120, 3000, 120}, {100, 0, 20}};
  for (const Row& r : rows)
    EXPECT_EQ(clampDeliveryLatency(r.requested, ZARPClient::kMinDeliveryLatencyMs, r.maxLatency), r.expected)
        << r.requested << " within " << r.maxLatency;
  EXPECT_EQ(expectedQueueSize(120), 11);
  EXPECT_EQ(expectedQueueSize(60), 7);
}

TEST(ControlRepeatGate, ElevenPacketsForAnUnchangedValue) {
  ControlRepeatGate gate;
  int sent = 0;
  // Each admitted value is also counted, as after a real send, so tries 1 to 11 pass and the other
  // nine are refused.
  for (int i = 0; i < 20; ++i)
    if (gate.admit(120)) {
      gate.counted(120);
      ++sent;
    }
  EXPECT_EQ(sent, 11);
  EXPECT_TRUE(gate.admit(121)) << "a new value goes out at once";
  // A value admitted but never sent (no datagram yet) does not count.
  ControlRepeatGate fresh;
  // admit() changes nothing, so asking 20 times without counted() leaves the gate open.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fresh.admit(50));
  // The last value is still 120, as the question about 121 didn't replace it. Clearing the count
  // alone lets 120 out again.
  gate.resetCount();
  EXPECT_TRUE(gate.admit(120));
  // 65656 - 65536 = 120, so the gate sees its old value and only the count rises.
  gate.counted(65656 & 0xFFFF);  // one 16-bit value throughout
  EXPECT_EQ(gate.lastValue(), 120u);
}

TEST(ClientThread, StopWakesASleepingThreadAndCountsIt) {
  std::atomic<int> alive{0};
  std::atomic<int> steps{0};
  // Declared after the two counters its thread uses, so its destructor joins the thread before
  // they are gone.
  ClientThread t;
  // The step runs before the first wait, so the loop below ends despite the period of an hour.
  // After that only a wake-up can end the thread in time.
  t.start(
      std::chrono::hours(1), [&] { ++steps; }, &alive);
  while (steps.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(alive.load(), 1);
  // The old thread is joined, and has counted itself out, before the new one is counted in.
  t.start(
      std::chrono::hours(1), [&] { ++steps; }, &alive);  // replaces, never doubles
  EXPECT_LE(alive.load(), 1);
  t.stop();  // returns at once although the step sleeps an hour
  // Exact without waiting, since run() counts down before the join returns. That holds even if
  // stop() came before the new thread's first step: start() had counted it, and the loop is then
  // skipped but not the countdown.
  EXPECT_EQ(alive.load(), 0);
  EXPECT_FALSE(t.running());
}

}  // namespace
}  // namespace zarp
