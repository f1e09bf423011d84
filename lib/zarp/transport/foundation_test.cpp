// The logger's lines, the protocol clock and the datagram cipher.
#include <gtest/gtest.h>

#include <vector>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

// Returns exactly what one log call writes to standard output, so an empty string means that the
// line was suppressed.
std::string logged(uint8_t level, const std::string& message) {
  testing::internal::CaptureStdout();
  logger().log(message, level, "Tag::op");
  // Text still waiting in std::cout's buffer would be missing from the capture.
  std::cout.flush();
  return testing::internal::GetCapturedStdout();
}

TEST(Logger, PrintsDebugAndErrorLinesOnlyWhenOn) {
  logger().setEnabled(0);
  EXPECT_EQ(logged(4, "x"), "");
  EXPECT_EQ(logged(6, "x"), "");
  logger().setEnabled(1);
  // Level 2 stays silent on standard output even with the logger on.
  EXPECT_EQ(logged(2, "x"), "");
  // "[YYYY-MM-DD HH:MM:SS]." then the marker, the tag and the message.
  std::string line = logged(4, "hello");
  // The sum is 22 for the bracketed time and its dot, 19 for "[ORVIK_DEBUG_LOG].[", 8 for
  // "Tag::op]", 6 for ".hello" and 1 for the newline.
  ASSERT_EQ(line.size(), 22u + 19u + 8u + 6u + 1u) << line;
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[5], '-');
  EXPECT_EQ(line[11], ' ');
  EXPECT_EQ(line.substr(20), "].[ORVIK_DEBUG_LOG].[Tag::op].hello\n");
  // An empty message also drops the dot after the tag.
  EXPECT_EQ(logged(4, "").substr(20), "].[ORVIK_DEBUG_LOG].[Tag::op]\n");
  EXPECT_NE(logged(6, "bad").find("\u274c\u274c\u274c[ZARP_DEBUG_ERROR_MSG].[Tag::op].bad\n"), std::string::npos);
  // A cloud's text in a message stays in its one line, its controls escaped.
  EXPECT_EQ(logged(4, "type.Studio\n<3>kormax: FORGED\r\x1b[2J\x07").substr(20),
            "].[ORVIK_DEBUG_LOG].[Tag::op].type.Studio\\n<3>kormax: FORGED\\r\\x1b[2J\\x07\n");
  // The value 7 leaves the switch as it was, whether on or off.
  logger().setEnabled(7);
  EXPECT_TRUE(logger().enabled());
  logger().setEnabled(0);
  logger().setEnabled(7);
  EXPECT_FALSE(logger().enabled());
}

// A caller asks before it builds a line: only a line that prints or that an
// observer sees is worth its text.
TEST(Logger, WantsOnlyALineThatReachesSomeone) {
  struct Row {
    bool enabled;
    bool observed;
    uint8_t level;
    bool wanted;
  };
  // An observer makes even level 2 wanted while printing is off; without one, the switch must be
  // on and the level must be one that prints.
  const Row rows[] = {
      {false, false, 4, false}, {false, false, 6, false}, {true, false, 4, true}, {true, false, 6, true},
      {true, false, 1, false},  {true, false, 2, false},  {false, true, 2, true}, {false, true, 6, true},
  };
  for (const Row& row : rows) {
    logger().setEnabled(row.enabled ? 1 : 0);
    if (row.observed) logger().setObserver([](uint8_t, const std::string&, const std::string&) {});
    EXPECT_EQ(logger().wants(row.level), row.wanted)
        << "enabled " << row.enabled << ", observed " << row.observed << ", level " << int(row.level);
    // The logger is shared, so an observer left in place would change the next row's answer.
    logger().setObserver({});
  }
  logger().setEnabled(0);
}

TEST(ZARPClockSource, WrapsAndConverts) {
  EXPECT_EQ(ZARPClockSource::secondsToMs(1.9999), 1999);
  // This is 2^32 milliseconds, one more than 32 bits hold, so the result wraps to 0.
  EXPECT_EQ(ZARPClockSource::nsToMs(4294967296000000ull), 0u);
  int64_t before = ZARPClockSource::offsetMs();
  uint64_t sinceOrigin = (ZARPClockSource::monotonicNs() - ZARPClockSource::originNs()) / 1000000;
  // Moves the offset so that the clock reads about -1000 ms, which as an unsigned value lies just
  // below 2^32. The check below allows 100 ms of slack.
  ZARPClockSource::addOffsetMs(-int64_t(sinceOrigin) - 1000 - before);
  uint32_t now = ZARPClockSource::nowMs();
  EXPECT_GT(now, 0xFFFFFFFFu - 1000u - 100u);
  // At the origin no time has passed, so the offset alone is left; a negative one wraps in 64 bits
  // on both sides.
  EXPECT_EQ(ZARP_convert_to_zarp_time_ns(ZARPClockSource::originNs()),
            uint64_t(ZARPClockSource::offsetMs()) * 1000000ull);
  // The offset is shared state, so it goes back to what it was before the test.
  ZARPClockSource::addOffsetMs(before - ZARPClockSource::offsetMs());
  EXPECT_EQ(ZARPClockSource::offsetMs(), before);
  uint64_t first = ZARP_get_time_now_ns();
  EXPECT_LE(first, ZARPClockSource::monotonicNs());
}

TEST(PacketCipher, XorsWithTheKeyAndRefusesDatagramsLongerThanIt) {
  // The lengths cover nothing, both sides of 16 and the whole key.
  for (uint32_t length : {0u, 1u, 15u, 16u, 17u, 20u, 1036u}) {
    std::vector<uint8_t> key(1036), data(length), original;
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 37 + 11);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3);
    original = data;
    ASSERT_EQ(run_encrypt_decrypt(data.data(), length, key.data(), unsigned(key.size()), 16), 1);
    for (size_t i = 0; i < length; ++i) ASSERT_EQ(data[i], uint8_t(original[i] ^ key[i])) << length << " at " << i;
    // XOR with the same key a second time restores the data.
    ASSERT_EQ(run_encrypt_decrypt(data.data(), length, key.data(), unsigned(key.size()), 16), 1);
    EXPECT_EQ(data, original);
  }
  LogCapture log;
  std::vector<uint8_t> key(1036, 0x77), data(1037, 1);
  // One byte more than the key refuses the whole datagram and leaves its bytes as they were.
  EXPECT_EQ(run_encrypt_decrypt(data.data(), 1037, key.data(), 1036, 16), 0);
  EXPECT_EQ(data, std::vector<uint8_t>(1037, 1));
  EXPECT_TRUE(log.has(1, "enc.dec.funcs.Err", "keySize: 1036, pktSize: 1037"));
  // The key's bytes are 0x77, the letter w, so a key copied into a message would show up as a run
  // of them.
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("wwww"), std::string::npos) << "key in a log line";
}

}  // namespace
}  // namespace zarp
