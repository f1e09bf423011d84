// Packet headers, the packet factory's dispatch, timing and statistics
// packets, feedback and heartbeat packets.
#include <gtest/gtest.h>
#include <cmath>

#include <cstring>
#include <vector>

#include "zarp/transport/control_packets.h"
#include "zarp/transport/packet_factory.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

// The factory is a temporary, so its log limits start fresh on each call. The datagram is a local
// copy that dies on return: callers may check the type of a code symbol packet but must not read
// through its data pointer.
std::unique_ptr<ZARPPacket> build(std::vector<uint8_t> d, bool connected = true) {
  return PacketFactory().packet(d.data(), int(d.size()), connected);
}

TEST(BasicPacketHeader, ReadsKindAndChannelIgnoringVersionBits) {
  // 0xFE is 11 11 1110 in binary: version 3, which the parser skips, then kind 3 and channel 14.
  const uint8_t b[] = {0xFE, 0x01, 0x02, 0x03};
  BasicPacketHeader h(b);
  EXPECT_EQ(h.kind, 3);
  EXPECT_EQ(h.channel, 14);
  EXPECT_EQ(h.deviceID, 0x010203u);
}

TEST(PacketFactory, DispatchesByChannelAndSubtype) {
  struct Row {
    const char* label;
    std::vector<uint8_t> datagram;
    bool connected;
    const char* expect;  // "stats", "feedback", "heartbeat", "timing", "symbol" or "none"
  };
  // Statistics, feedback and timing start at the smallest length the factory takes for them, 13,
  // 37 and 9 bytes, so the rows below can cut one byte and expect a drop. The symbol is well above
  // its 8-byte minimum.
  std::vector<uint8_t> stats(13, 0), feedback(37, 0), timing(9, 0), symbol(12 + 128, 0);
  stats[0] = 0x2E, stats[4] = 0x25;
  feedback[0] = 0x2E, feedback[4] = 0x43;
  timing[0] = 0x3F;
  // Channel 9 has no name in the channel table, yet it is neither 14 nor 15, so the factory treats
  // it as a code symbol.
  symbol[0] = 0x39;
  // The vector is taken by value, so changing a byte for one row leaves the base datagram intact
  // for the others.
  auto with = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  // Rows differ from an accepted datagram in one respect where they can, so a failure points at
  // one check. A timing datagram with mode 1 needs 17 bytes and is dropped at 9; subtype 0x60 at
  // 13 bytes is long enough for the timing fallback.
  std::vector<Row> rows = {
      {"statistics subtype 0x20 value 5", stats, false, "stats"},
      {"feedback 0x43", feedback, false, "feedback"},
      {"heartbeat", {0x2E, 0, 1, 2, 0xF0}, false, "heartbeat"},
      {"0xE7 dropped", with(stats, 4, 0xE7), false, "none"},
      {"unknown subtype read as timing", with(with(stats, 4, 0x60), 12, 0), false, "timing"},
      {"timing request", timing, false, "timing"},
      {"code symbol on channel 9, connected", symbol, true, "symbol"},
      {"code symbol while not connected", symbol, false, "none"},
      {"empty datagram", {}, true, "none"},
      {"three bytes", {0x3F, 0, 0}, true, "none"},
      {"timing request one byte short", std::vector<uint8_t>(timing.begin(), timing.end() - 1), false, "none"},
      {"timing response of request length", with(timing, 4, 1), false, "none"},
      {"feedback one byte short", std::vector<uint8_t>(feedback.begin(), feedback.end() - 1), false, "none"},
      {"statistics shorter than its count", with(with(stats, 4, 0x00), 8, 1), false, "none"},
      {"statistics header only", std::vector<uint8_t>(stats.begin(), stats.begin() + 12), false, "none"},
      {"channel 14 without byte 4", {0x2E, 0, 0, 0}, false, "none"},
      {"code symbol header cut", std::vector<uint8_t>(symbol.begin(), symbol.begin() + 7), true, "none"},
  };
  for (const Row& r : rows) {
    auto p = build(r.datagram, r.connected);
    // The null test has to come first: dynamic_cast of a null pointer gives null each time, so a
    // dropped datagram would otherwise end up as "other".
    std::string got = !p                                                ? "none"
                      : dynamic_cast<TransmissionStatsPacket*>(p.get()) ? "stats"
                      : dynamic_cast<FeedbackStatsPacket*>(p.get())     ? "feedback"
                      : dynamic_cast<HeartBeatPacket*>(p.get())         ? "heartbeat"
                      : dynamic_cast<TimingPacket*>(p.get())            ? "timing"
                      : dynamic_cast<SeagullCodeSymbolPacket*>(p.get()) ? "symbol"
                                                                        : "other";
    EXPECT_EQ(got, r.expect) << r.label;
  }
}

TEST(PacketFactory, LogsUnknownSubtypeAndCodeSymbolsWhileDisconnected) {
  LogCapture log;
  std::vector<uint8_t> d(13, 0);
  d[0] = 0x2E, d[4] = 0x60;
  build(d);
  // The subtype is logged in decimal: 0x60 is 96.
  EXPECT_TRUE(log.has(2, "PacketFactory::packet", "ZARP.LOG.Unknown header info : 96"));
  std::vector<uint8_t> e = d;
  e[4] = 0xE7;
  // Subtype 0xE0 is dropped without a log line, so the number of captured lines must stay the
  // same.
  size_t before = log.lines().size();
  EXPECT_EQ(build(e), nullptr);
  EXPECT_EQ(log.lines().size(), before);
  // All zero bytes mean channel 0, which takes the code symbol path and is refused there because
  // the connection flag is false.
  std::vector<uint8_t> s(140, 0);
  build(s, false);
  EXPECT_TRUE(log.has(1, "PacketFactory::packet", "SeagullCodeSymbolHeader. rx while isConnected is false!!! "));
}

TEST(PacketFactory, StatisticsPacketKeepsSubtypeLowNibbleAndEntries) {
  TransmissionStatsPacket sent(9, 1, 300, 2, 2, {17, -2}, {3.9f, 8.0f}, 0, 41, 1, 0x00);
  auto wire = sent.serialise();
  // 13 bytes plus 6 for each of the two entries, a 16-bit value and a 32-bit rate.
  ASSERT_EQ(wire.size(), 25u);
  auto p = build(wire);
  auto* s = dynamic_cast<TransmissionStatsPacket*>(p.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->subtype, 0x00);
  EXPECT_EQ(s->lowNibble, 1);
  EXPECT_EQ(s->sequence, 300);
  EXPECT_EQ(s->entryIndex, 2);
  EXPECT_EQ(s->entries, (std::vector<int16_t>{17, -2}));
  // Rates travel as whole numbers, so 3.9 comes back as 3.
  EXPECT_EQ(s->rates, (std::vector<float>{3.0f, 8.0f}));
  EXPECT_EQ(s->valueB, 41);
  EXPECT_EQ(s->decoderReport, 1);

  std::vector<uint8_t> buffer(13, 0);
  // Subtype 0x20 keeps the count of 5 as a plain field but reads no entries, which is why 13 bytes
  // are enough.
  buffer[0] = 0x2E, buffer[4] = 0x25, buffer[8] = 5;
  auto q = build(buffer);
  auto* t = dynamic_cast<TransmissionStatsPacket*>(q.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->subtype, 0x20);
  EXPECT_EQ(t->lowNibble, 5);
  EXPECT_EQ(t->count, 5);
  EXPECT_TRUE(t->entries.empty());
  EXPECT_EQ(t->decoderReport, 0);
}

// A rate is sent as an unsigned 32-bit count, so values with no such count must be clamped before
// the conversion: NaN and negatives to 0, larger ones to 4294967295. As a float that limit rounds
// to 4294967296 on both sides of the comparison, so the equality still holds.
TEST(PacketFactory, StatisticsRatesWithoutAWholeCountAreClampedOnTheWire) {
  const struct {
    const char* what;
    float rate;
    float read;
  } rows[] = {
      {"NaN", std::nanf(""), 0.0f},          {"negative", -5.5f, 0.0f},
      {"minus infinity", -INFINITY, 0.0f},   {"beyond 32 bits", 1e12f, 4294967295.0f},
      {"infinity", INFINITY, 4294967295.0f}, {"in range", 123456.7f, 123456.0f},
  };
  for (const auto& row : rows) {
    TransmissionStatsPacket sent(9, 1, 300, 2, 1, {1}, {row.rate}, 0, 41, 1, 0x00);
    auto p = build(sent.serialise());
    auto* s = dynamic_cast<TransmissionStatsPacket*>(p.get());
    ASSERT_NE(s, nullptr) << row.what;
    EXPECT_EQ(s->rates, (std::vector<float>{row.read})) << row.what;
  }
}

TEST(TimingPacket, ResponseOwnsItsHeaderAndUnknownModeIsLoggedAndNeverSent) {
  // 16909060 is 0x01020304; four different bytes make a wrong byte order show up in t1.
  std::vector<uint8_t> wire = TimingPacket(5).serialise(16909060);
  auto request = build(wire);
  auto* r = dynamic_cast<TimingPacket*>(request.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->t1, 16909060u);
  // 10 is expected back as t2 and the 20 passed to serialise as t3, so the two times cannot be
  // swapped unnoticed.
  TimingPacket response(*r, 10);
  request.reset();  // the response does not share the request's header
  auto out = response.serialise(20);
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(BasicPacketHeader(out.data()).deviceID, 5u);
  auto parsed = build(out);
  auto* p = dynamic_cast<TimingPacket*>(parsed.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->timingHeader.mode, 1);
  EXPECT_EQ(p->t2, 10u);
  EXPECT_EQ(p->t3, 20u);

  LogCapture log;
  // The datagram still has the request's 9 bytes. Mode 7 is held only to that length, so the
  // packet is built and logged, but it serialises to nothing.
  wire[4] = 7;
  auto odd = build(wire);
  auto* o = dynamic_cast<TimingPacket*>(odd.get());
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(log.has(1, "TimingPacket::TimingPacket", " error TimingPacket"));
  EXPECT_TRUE(o->serialise(1).empty());
}

TEST(FeedbackStatsPacket, IntegersBigEndianFloatsInDeviceOrder) {
  std::vector<uint8_t> d(37, 0);
  // Bytes 13 and 14 hold 0x01F4, which is 500 when read high byte first.
  d[0] = 0x2E, d[4] = 0x43, d[7] = 3, d[13] = 0x01, d[14] = 0xF4;
  float la = 123.5f;
  // The float fills the last four bytes, 33 to 36, so the 37-byte minimum covers it exactly.
  std::memcpy(&d[33], &la, 4);  // the device's own (little-endian) order
  auto p = build(d);
  auto* f = dynamic_cast<FeedbackStatsPacket*>(p.get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->value, 3);
  EXPECT_EQ(f->subtype, 0x40);
  EXPECT_EQ(f->mx, 500);
  EXPECT_EQ(f->cq, 3);
  EXPECT_EQ(f->la, 123.5f);
}

TEST(SharedKeys, ChannelSequenceKeyAndFreshBitRate) {
  // 1 x 65536 + 300 = 65836.
  EXPECT_EQ(ChannelSequenceID(1, 300).key(), 65836u);
  ChannelPerformanceMetrics m;
  // With no bytes added the last time still equals the start time, so the rate is 0 and nothing is
  // divided.
  EXPECT_EQ(m.bitRate(), 0u);
  EXPECT_STREQ(channelName(9), "unknownChannel");
  EXPECT_STREQ(channelName(14), "transmissionInfoChannel");
}

}  // namespace
}  // namespace zarp
