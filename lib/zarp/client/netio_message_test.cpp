// NetIO messages as the server sends them: kinds, tally bytes, the text cut
// at its first NUL, and what a stream of each becomes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zarp/client/netio_message.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

TEST(NetIOMessageParser, KindsOfTheExamples) {
  // A level of 0 means that the row expects no particular log line, so only its kind is checked.
  struct Row {
    const char* text;
    int32_t kind;
    uint8_t level;
    const char* tag;
    const char* log;
  };
  // The tag tells the failures apart: text that does not parse is logged under processPayload,
  // while valid JSON of the wrong shape is logged under unknown_NetIOMsg. A "t" that is text, as
  // in "8", is not converted to a number.
  const Row rows[] = {
      {R"([{"t":22,"m":{"t":3}}])", 22, 0, "", ""},
      {R"([{"t":8}])", 8, 0, "", ""},
      {R"([{"t":"8"}])", 255, 5, "netIOMessageParser::unknown_NetIOMsg", ""},
      {R"({"t":22})", 255, 2, "netIOMessageParser::unknown_NetIOMsg", "processPayload.error2"},
      {"[]", 255, 2, "netIOMessageParser::unknown_NetIOMsg", "processPayload.error2"},
      {"not json", 255, 2, "netIOMessageParser::processPayload", "processPayload.error"},
      {R"([{"t":22}] junk)", 255, 2, "netIOMessageParser::processPayload", "processPayload.error"},
  };
  for (const Row& r : rows) {
    LogCapture log;
    NetIOMessageParser parser;
    EXPECT_EQ(parser.processPayload(r.text), r.kind) << r.text;
    if (r.level) {
      EXPECT_TRUE(log.has(r.level, r.tag, r.log)) << r.text;
    }
  }
}

TEST(CameraControl, TallyBits) {
  struct Row {
    const char* text;
    uint8_t red, green;
  };
  // Bit 0 gives red and bit 1 green, so 2 lights green alone. The value 4 has both bits clear, yet
  // it still gives a record of two zeros and not null.
  const Row rows[] = {{R"([{"t":22,"m":{"t":3}}])", 1, 1},
                      {R"([{"t":22,"m":{"t":2}}])", 0, 1},
                      {R"([{"t":22,"m":{"t":1}}])", 1, 0},
                      {R"([{"t":22,"m":{"t":4}}])", 0, 0}};
  for (const Row& r : rows) {
    NetIOMessageParser parser;
    ASSERT_EQ(parser.processPayload(r.text), 22);
    uint8_t* tally = CameraControlClass().tally(parser.value());
    ASSERT_NE(tally, nullptr) << r.text;
    EXPECT_EQ(tally[0], r.red) << r.text;
    EXPECT_EQ(tally[1], r.green) << r.text;
    // The record comes from malloc and belongs to the caller.
    std::free(tally);
  }
}

TEST(CameraControl, ATallyWithoutMIsNoRecord) {
  LogCapture log;
  NetIOMessageParser parser;
  ASSERT_EQ(parser.processPayload(R"([{"t":22}])"), 22);
  // The capture must start before tally runs, because the rejected value is written to standard
  // output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(CameraControlClass().tally(parser.value()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rcvdJson.error:  [{\"t\":22}]\n");
  EXPECT_TRUE(log.has(5, "cameraControlClass::tally.error", "unknown server message"));
}

// A tally message whose "m" holds `levels` arrays inside each other: with
// the message's own array and object, levels + 2 containers deep.
std::string nestedTally(size_t levels) {
  // With levels = 2 the text is [{"t":22,"m":[[]]}], four containers deep.
  return R"([{"t":22,"m":)" + std::string(levels, '[') + std::string(levels, ']') + "}]";
}

TEST(NetIOMessageParser, NestingIsBoundedAt64Containers) {
  struct Row {
    const char* label;
    size_t levels;
    int32_t kind;
  };
  // The parser reports for each container how many surround it. With 62 levels the innermost array
  // has 63 around it and is kept; with 63 levels it has 64 around it, which reaches the limit.
  const Row rows[] = {
      {"64 containers", 62, 22},
      {"65 containers", 63, 255},
      {"100,002 containers (a server's 200 KB)", 100000, 255},
  };
  for (const Row& r : rows) {
    LogCapture log;
    NetIOMessageParser parser;
    EXPECT_EQ(parser.processPayload(nestedTally(r.levels)), r.kind) << r.label;
    // The two sides must agree, so the refusal is logged for the refused rows and is absent from
    // the accepted one.
    EXPECT_EQ(log.has(2, "netIOMessageParser::processPayload", "nested deeper than 64 levels: refused"), r.kind == 255)
        << r.label;
  }
}

TEST(NetIOStream, ADeeplyNestedTallyIsNoTally) {
  // Every use of such a value would recurse once per level: the stream is
  // refused before one is built, on whatever stack the caller has.
  for (size_t levels : {size_t(63), size_t(100000), size_t(1000000)}) {
    testing::internal::CaptureStdout();
    const std::string text = nestedTally(levels);
    NetIORecord record = decodeNetIOStream(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Here "m" is an array, so tally would have printed the value as an error. Silence shows that
    // the message was refused before tally was reached.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << levels;
    EXPECT_EQ(record.type, 255u) << levels;
    EXPECT_EQ(record.payload, nullptr) << levels;
  }
}

TEST(CameraControl, AWideValueIsShownByItsStart) {
  NetIOMessageParser parser;
  // There is no "m", so tally takes its error path with a value far longer than it shows.
  const std::string text = R"([{"t":22,"x":")" + std::string(100000, 'a') + R"("}])";
  ASSERT_EQ(parser.processPayload(text), 22);
  testing::internal::CaptureStdout();
  EXPECT_EQ(CameraControlClass().tally(parser.value()), nullptr);
  const std::string shown = testing::internal::GetCapturedStdout();
  // The dump can be compared with the input text because that text is already compact and its keys
  // are in sorted order, as the library writes them. It is plain ASCII, so the cut falls at
  // exactly 256 bytes.
  EXPECT_EQ(shown, "rcvdJson.error:  " + text.substr(0, 256) + "...\n");
}

TEST(NetIOStream, WhatEachStreamBecomes) {
  struct Row {
    const char* label;
    // A std::string holds the bytes so that a NUL inside them counts towards the size passed on.
    std::string bytes;
    uint32_t type, size;
  };
  // A "t" of "red" makes the JSON library throw; decodeNetIOStream catches that and returns the
  // untouched default record. The talkback size of 15 is the length of the text without its
  // terminator.
  const Row rows[] = {
      {"tally", R"([{"t":22,"m":{"t":3}}])", 22, 2},
      {"tally with its NUL counted", std::string(R"([{"t":22,"m":{"t":1}}])") + '\0', 22, 2},
      {"tally cut at the first NUL", std::string(R"([{"t":22,"m":{"t":1}}])") + '\0' + "junk", 22, 2},
      {"a tally without m is no tally", R"([{"t":22}])", 255, 0},
      {"a tally whose t is text", R"([{"t":22,"m":{"t":"red"}}])", 255, 0},
      {"talkback state", R"([{"t":8,"s":1}])", 23, 15},
      {"another kind", R"([{"t":5}])", 255, 0},
      {"a payload without its end", R"([{"t":22,"m":{"t")", 255, 0},
  };
  for (const Row& r : rows) {
    NetIORecord record = decodeNetIOStream(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size());
    EXPECT_EQ(record.type, r.type) << r.label;
    EXPECT_EQ(record.size, r.size) << r.label;
    EXPECT_EQ(record.payload != nullptr, r.size != 0) << r.label;
    // Rows without a payload pass null here, which free accepts.
    std::free(record.payload);
  }
  // The size of 22 is the length of the text without the literal's NUL, so the size alone ends the
  // text. The table above checks types and sizes only; this case also checks the bytes.
  NetIORecord red = decodeNetIOStream(reinterpret_cast<const uint8_t*>(R"([{"t":22,"m":{"t":1}}])"), 22);
  ASSERT_EQ(red.type, 22u);
  EXPECT_EQ(static_cast<uint8_t*>(red.payload)[0], 1);
  EXPECT_EQ(static_cast<uint8_t*>(red.payload)[1], 0);
  std::free(red.payload);
}

}  // namespace
}  // namespace zarp
