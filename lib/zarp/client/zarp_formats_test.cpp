// The format converters both ways over every row of their tables, the
// format metadata the flat functions build, timecode counting and the
// per-frame device-status JSON.
#include <gtest/gtest.h>

#include <memory>

#include "zarp/client/zarp_formats.h"
#include "zarp/transport/testing/log_capture.h"

namespace zarp {
namespace {

// The two arrays are paired by index, so a new rate needs an entry at the same position in both
// and a higher loop bound than 10. Each pair is checked in both directions, which also shows that
// no two rates share a code.
TEST(FormatConverters, FrameRateBothWays) {
  // clang-format off
  const uint32_t external[] = {v_fps23_976, v_fps24, v_fps25, v_fps29_97, v_fps30, v_fps50, v_fps59_94, v_fps60,
                               v_fps47_95, v_fps48};
  // Codes 5 and 6 belong to 47.95 and 48, listed last, so the codes do not follow the order of the
  // rates.
  const uint8_t internal[] = {0, 1, 2, 3, 4, 7, 8, 9, 5, 6};
  // clang-format on
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(findInternalVideoFrameRate(external[i]), internal[i]) << external[i];
    EXPECT_EQ(findExternalFrameRate(internal[i]), external[i]) << int(internal[i]);
  }
  LogCapture log;
  EXPECT_EQ(findInternalVideoFrameRate(v_fps_other), kInvalidFrameRate);
  // The rejected value is expected straight after the full stop, without a space.
  EXPECT_TRUE(log.has(1, "findInternalVideoFrameRate", "Vid_FrameRate is not supported.255"));
  EXPECT_EQ(findExternalFrameRate(kInvalidFrameRate), 255u);
  // 0x100 | 9 is 265; its low 8 bits are 9, the code for 60 fps.
  EXPECT_EQ(findExternalFrameRate(0x100 | 9), uint32_t(v_fps60)) << "only the low 8 bits count";
}

TEST(FormatConverters, ScanAndFrameSizeBothWays) {
  // Each pair is external value, then wire code. The codes are not consecutive: the
  // serial-combined interlaced scan is 4 and the serial-successive one is 1.
  const std::pair<uint32_t, uint8_t> scans[] = {{v_progressive, 0},
                                                {v_interlaced_topFieldFirst_serialCombined, 4},
                                                {v_interlaced_topFieldFirst_serialSuccessive, 1}};
  for (auto [e, i] : scans) {
    EXPECT_EQ(findInternalVideoScan(e), i);
    EXPECT_EQ(findExternalScanvalue(i), e);
  }
  EXPECT_EQ(findInternalVideoScan(v_scan_unknown), kInvalidScan);
  EXPECT_EQ(findExternalScanvalue(kInvalidScan), 255u);

  EXPECT_EQ(findInternalZarpShowVideoFrameSize(v_size_720), 0);
  EXPECT_EQ(findInternalZarpShowVideoFrameSize(v_size_1080), 1);
  EXPECT_EQ(findExternalZarpShowFrameSize(0), uint32_t(v_size_720));
  EXPECT_EQ(findExternalZarpShowFrameSize(1), uint32_t(v_size_1080));
  // 540 and 2160 lines have no wire code: they go out as invalid.
  for (uint32_t lines : {uint32_t(v_size_540), uint32_t(v_size_2160), uint32_t(v_size_unknown)})
    EXPECT_EQ(findInternalZarpShowVideoFrameSize(lines), kInvalidFrameSize) << lines;
  // A size sent as invalid therefore comes back as 255, not as its line count: 2160 lines cannot
  // be recovered by the receiver.
  EXPECT_EQ(findExternalZarpShowFrameSize(kInvalidFrameSize), 255u);
}

// Each row goes from codec, depth and colour space to one wire code and back. The expected way
// back has its own columns because one code can stand for two inputs: HEVC 4:2:0 gives 3 at 8 and
// at 10 bits, and 3 reads back as 8 bits. Only 4:2:2 keeps its depth, with codes 1 and 2 for
// H.264, 7 and 8 for HEVC.
TEST(FormatConverters, EveryCodecDepthAndColourSpace) {
  struct Row {
    uint32_t codec, depth, space;
    uint8_t internal;
    // What the wire code converts back to.
    uint32_t backCodec, backSpace, backDepth;
  };
  // clang-format off
  const Row rows[] = {
    {v_h264, bd_8bit,  cs_420,  0,   v_h264, cs_420, bd_8bit},
    {v_h264, bd_10bit, cs_420,  0,   v_h264, cs_420, bd_8bit},    // 10-bit 4:2:0 loses its depth
    {v_h264, bd_8bit,  cs_422,  1,   v_h264, cs_422, bd_8bit},
    {v_h264, bd_10bit, cs_422,  2,   v_h264, cs_422, bd_10bit},
    {v_h264, bd_8bit,  cs_444,  255, v_unknown_vid_codec, cs_unknown, bd_unknown},
    {v_h264, bd_10bit, cs_4444, 255, v_unknown_vid_codec, cs_unknown, bd_unknown},
    {v_hevc, bd_8bit,  cs_420,  3,   v_hevc, cs_420, bd_8bit},
    {v_hevc, bd_10bit, cs_420,  3,   v_hevc, cs_420, bd_8bit},    // loses its depth
    {v_hevc, bd_8bit,  cs_422,  7,   v_hevc, cs_422, bd_8bit},
    {v_hevc, bd_10bit, cs_422,  8,   v_hevc, cs_422, bd_10bit},
    {v_hevc, bd_8bit,  cs_444,  4,   v_hevc, cs_444, bd_8bit},
    {v_hevc, bd_10bit, cs_444,  4,   v_hevc, cs_444, bd_8bit},    // loses its depth
    {v_hevc, bd_8bit,  cs_4444, 6,   v_hevc, cs_4444, bd_8bit},
    {v_hevc, bd_10bit, cs_4444, 6,   v_hevc, cs_4444, bd_8bit},   // loses its depth
    {v_hevc, bd_8bit,  cs_unknown, 255, v_unknown_vid_codec, cs_unknown, bd_unknown},
    {v_unknown_vid_codec, bd_8bit, cs_420, 255, v_unknown_vid_codec, cs_unknown, bd_unknown},
  };
  // clang-format on
  for (const Row& r : rows) {
    const uint8_t i = findInternalVideoCodecFormat(r.codec, r.depth, r.space);
    EXPECT_EQ(i, r.internal) << r.codec << "/" << r.depth << "/" << r.space;
    ExternalVideoCodec back = findExternalVidCodecValue(i);
    EXPECT_EQ(back.codec, r.backCodec) << int(i);
    EXPECT_EQ(back.colourSpace, r.backSpace) << int(i);
    EXPECT_EQ(back.bitDepth, r.backDepth) << int(i);
  }
  // No row above produces code 5. Read back, it still names HEVC but leaves the colour space and
  // depth unknown.
  ExternalVideoCodec five = findExternalVidCodecValue(5);
  EXPECT_EQ(five.codec, uint32_t(v_hevc));
  EXPECT_EQ(five.colourSpace, uint32_t(cs_unknown));
  EXPECT_EQ(five.bitDepth, uint32_t(bd_unknown));
  // 9 is one past the highest code in the rows, so nothing of it is recognised.
  EXPECT_EQ(findExternalVidCodecValue(9).codec, uint32_t(v_unknown_vid_codec));

  LogCapture log;
  // The result was checked in the rows; this call is made for its two log lines, one for the
  // colour space and one for the whole combination. Both print the enum values as numbers, so
  // renumbering an enum changes the expected texts.
  findInternalVideoCodecFormat(v_h264, bd_8bit, cs_444);
  EXPECT_TRUE(log.has(6, "findInternalVideoCodecFormat", "Unsupported H.264 colour space: 2"));
  EXPECT_TRUE(
      log.has(6, "findInternalVideoCodecFormat", "Unknown format for combination: Codec=0, BitDepth=0, ColorSpace=2"));
}

TEST(FormatConverters, AudioBothWays) {
  LogCapture log;
  EXPECT_EQ(findInternalAudioSampleRate(a_hz48000), 1);
  EXPECT_EQ(findInternalAudioSampleRate(a_hz44100), 2);
  // The message is a notice, not a refusal: 44.1 kHz still converts to code 2 and back.
  EXPECT_TRUE(log.has(6, "findInternalAudioSampleRate", "Au_SampleRate hz44100 is not supported in ZARP yet"));
  EXPECT_EQ(findInternalAudioSampleRate(a_other_au_sample_rate), kInvalidAudioCode);
  EXPECT_EQ(findExternalAudioSampleRate(1), uint32_t(a_hz48000));
  EXPECT_EQ(findExternalAudioSampleRate(2), uint32_t(a_hz44100));
  EXPECT_EQ(findExternalAudioSampleRate(kInvalidAudioCode), 255u);
  EXPECT_EQ(findInternalAudioFormat(a_aac), 16);
  EXPECT_EQ(findInternalAudioFormat(a_other_au_format), kInvalidAudioCode);
  EXPECT_EQ(findExternalAudioEncodingFormat(16), uint32_t(a_aac));
  EXPECT_EQ(findExternalAudioEncodingFormat(kInvalidAudioCode), 255u);
}

// An unsupported value does not make the builders fail. They return a record whose other fields
// are filled in: here H.264 with 4:4:4 has no code and 2160 lines have none, yet the frame rate
// and scan are right. The caller owns the record, and unique_ptr deletes it.
TEST(FormatMetadata, BuiltWithInvalidCodesWhereAValueIsUnsupported) {
  std::unique_ptr<StreamVideoFormatMetadata> v(
      ZARP_create_video_format_metadata(v_fps50, v_h264, v_progressive, v_size_2160, bd_8bit, cs_444));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->frameRate, 7);
  EXPECT_EQ(v->scan, 0);
  EXPECT_EQ(v->format, 255);
  EXPECT_EQ(v->frameSize, kInvalidFrameSize);
  std::unique_ptr<StreamAudioFormatMetadata> a(ZARP_create_audio_format_metadata(a_hz44100, a_other_au_format));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sampleRate, 2);
  EXPECT_EQ(a->audioFormat, kInvalidAudioCode);
}

// The five numbers of a timecode are rate code, hours, minutes, seconds and frames. Drop-frame at
// rate 1 skips 2 counts a minute except each tenth: an hour is 108000 - 2 * 54 = 107892. Rate 4
// skips 4, giving 216000 - 216 = 215784.
TEST(Timecode, FrameCounts) {
  struct Row {
    const char* label;
    ZARP_timecode tc;
    int64_t frames;
  };
  // In the long row, 107880 is an hour with 2 counts dropped in all 60 minutes; the second term
  // gives back 2 for each tenth minute. For minutes -15, -15 / 10 is -1, so the count is -53940 -
  // 4 = -53944.
  const Row rows[] = {
      {"29.97 drop-frame one hour", {1, 1, 0, 0, 0}, 107892},
      {"29.97 drop-frame 00:10:00:00", {1, 0, 10, 0, 0}, 17982},
      {"59.94 drop-frame one hour", {4, 1, 0, 0, 0}, 215784},
      {"25 fps 01:02:03:04", {0, 1, 2, 3, 4}, (3600 + 120 + 3) * 25 + 4},
      {"30 fps", {2, 0, 0, 1, 5}, 35},
      {"60 fps", {11, 0, 1, 0, 0}, 3600},
      {"rate 12 counts the frames alone", {12, 5, 5, 5, 9}, 9},
      // Beyond a 32-bit count: 19,907 hours at rate 1.
      {"29.97 drop-frame 19907 hours", {1, 19907, 0, 0, 0}, int64_t(107880) * 19907 + 2 * (60 * 19907 / 10)},
      // The fields are signed: the divisions truncate towards zero.
      {"29.97 drop-frame hours -1", {1, uint32_t(-1), 0, 0, 0}, -107892},
      {"59.94 drop-frame minutes -15", {4, 0, uint32_t(-15), 0, 0}, -3596 * 15 + 4 * (-15 / 10)},
      {"25 fps frames -1", {0, 0, 0, 0, uint32_t(-1)}, -1},
      {"60 fps seconds -2 frames 3", {11, 0, 0, uint32_t(-2), 3}, -117},
      {"rate 12 frames -5 alone", {12, 1, 1, 1, uint32_t(-5)}, -5},
  };
  for (const Row& r : rows) EXPECT_EQ(timecodeFrameCount(r.tc), r.frames) << r.label;
}

// The expected text has its keys in alphabetical order and no spaces. The variant picks the key
// inside "r", and a last argument of 255 leaves "o" out.
TEST(FrameMetadata, DeviceStatusJson) {
  struct Row {
    const char* label;
    ZARP_frame_metadata* record;
    std::string json;
  };
  const Row rows[] = {
      {"variant 0 with a text and o", ZARP_create_frame_metadata(nullptr, 0, 2, 3, 4, 5, 6, 7, "cam", 9, 11),
       R"([{"m":{"b":3,"c":6,"f":"cam","m":2,"n":5,"o":11,"p":4,"r":{"r":{}}},"t":17}])"},
      {"variant 1, no text, no o", ZARP_create_frame_metadata(nullptr, 1, 0, 0, 0, 0, 0, 0, nullptr, 0, 255),
       R"([{"m":{"b":0,"c":0,"f":"NULL","m":0,"n":0,"p":0,"r":{"s":{}}},"t":17}])"},
      {"variant 2 carries rc", ZARP_create_frame_metadata(nullptr, 2, 0, 0, 0, 0, 0, -3, "", 0, 255),
       R"([{"m":{"b":0,"c":0,"f":"","m":0,"n":0,"p":0,"r":{"c":{"r":-3}}},"t":17}])"},
      {"variant 7 writes no r, a timecode writes t",
       ZARP_create_frame_metadata(ZARP_create_timecode(1, 1, 0, 0, 0), 7, 0, 0, 0, 0, 0, 0, "x", 0, 255),
       R"([{"m":{"b":0,"c":0,"f":"x","m":0,"n":0,"p":0,"t":{"f":107892,"t":1}},"t":17}])"},
  };
  for (const Row& r : rows) {
    // A failed EXPECT does not leave the loop, so the record is still freed and the later rows
    // still run.
    EXPECT_EQ(convertDeviceStatusToJson(r.record), r.json) << r.label;
    ZARP_free_frame_metadata(r.record);
  }
  // A null record gives an empty string, not an empty JSON array, and freeing null is allowed.
  EXPECT_EQ(convertDeviceStatusToJson(nullptr), "");
  ZARP_free_frame_metadata(nullptr);
  char* copy = ZARP_strdup("abc");
  EXPECT_STREQ(copy, "abc");
  // The copy belongs to the caller and is released with delete[], not free().
  delete[] copy;
  EXPECT_EQ(ZARP_strdup(nullptr), nullptr);
}

}  // namespace
}  // namespace zarp
