/*
 * Checks the codec records built for recording, streaming, decoding and the NDI preview against
 * tables of expected fields. The tests make a PipelineConfig, hand it to a builder or to a
 * function that chooses one, and compare the record that comes back; expectEncoderCommons holds
 * the fields that recording and streaming share. The first tests prove the numbers. The later ones
 * take the builders' own output as the expected value, and so prove which builder is chosen and
 * with what bitrate. An unsupported frame rate is followed through the builders and their callers,
 * and ends in no record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/codec_test_util.h"
#include "util/testing/log_capture.h"
#include "gst_pipeline/recording_codec_config_builder.h"
#include "gst_pipeline/streaming_codec_config_builder.h"

using Testing::captureLog;

using ::testing::HasSubstr;

namespace {

using Codec = CodecConfig::Codec;
using Level = CodecConfig::Level;
using Profile = CodecConfig::Profile;
using Type = PipelineConfig::Type;

// The tables hold frame rates as plain codes; by the row names 1 is 25, 2 is 30, 4 is 50, 5 is 60,
// 10 is 23.976 and 13 is 59.94 frames a second.
FrameRate rate(uint32_t code)
{
    return static_cast<FrameRate>(code);
}

// Gives a parser on the heap, so that a table row can also hold null for a pipeline without a
// destination.
std::unique_ptr<StreamUrlParser> destination(StreamProtocol protocol)
{
    return std::make_unique<StreamUrlParser>(StreamUrlParser::setDefaultTarget(0, static_cast<int>(protocol), nullptr));
}

// The fields that every encoder record of the builders holds the same way.
void expectEncoderCommons(const CodecConfig& out, const PipelineConfig& config, const std::string& name)
{
    // The name goes into each message, since these lines are shared by many rows and a failure
    // would not tell which one it came from.
    EXPECT_FALSE(out.mExtraStaticConfig) << name;
    EXPECT_EQ(out.mLookAhead, 0u) << name;
    EXPECT_EQ(out.mAspectRatio, CodecConfig::AspectRatio::Unspecified) << name;
    EXPECT_FALSE(out.mFillerData) << name;
    EXPECT_EQ(out.mInitialDelay, 0u) << name;
    EXPECT_EQ(out.mMaxQualityTarget, 20u) << name;
    // Compared with the record's own GOP length, so the check holds for any preset: an intra frame
    // comes once a GOP.
    EXPECT_EQ(out.mIntervalIntraframes, out.mGopLength) << name;
    EXPECT_EQ(out.mLoopFilterMode, CodecConfig::LoopFilterMode::Enabled) << name;
    EXPECT_EQ(out.mCpbSize, 0u) << name;
    EXPECT_EQ(out.mTier, CodecConfig::Tier::High) << name;
    EXPECT_EQ(out.mNalAlign, CodecConfig::NalAlign::Au) << name;
    // The config must be the one the record was built from, as it decides on the prefetch buffer
    // from its own picture and the GOP length.
    EXPECT_EQ(out.mPrefetchBuffer, config.needsPrefetchBuffer(out.mGopLength)) << name;
}

} // namespace

// Runs the recording builder over presets, picture sizes, rates and formats, and checks the full
// set of fields that depend on them. Rows that differ from a neighbour in one input show what that
// input changes.
TEST(RecordingCodecConfig, PresetRows)
{
    const struct {
        const char* name;
        // The pixel format code: by the row names 19 is NV12, 35 is 10-bit 4:2:2 and 3 is 8-bit
        // 4:2:2.
        uint8_t format;
        // Width and rate together pick low latency: HQ at 3840 wide and 60 frames expects it,
        // while 3840 at 30 and 2048 at 60 stay variable.
        uint32_t width;
        uint32_t height;
        uint32_t rateCode;
        // When set, the HQ and XQ rows expect a constant rate with no picture size limits and a
        // minimum QP of -1. The JVC-IBBP row that sets it stays variable.
        bool latencyInsensitive;
        Codec codec;
        // Besides the named presets the rows try the value 9, which has no enumerator; it expects
        // the same bare record as None and Override, with bitrate 0 and an empty profile name.
        QualityPreset preset;
        // The bitrate asked for, 0 for none. Of the rows that ask, only CLQ expects it back
        // (7000); LQ keeps its 20000 and preset 0 keeps 0.
        uint16_t requested;
        // Expected.
        Codec codecOut;
        // Fixed for most presets, such as 2 for HQ and 10 for LQ, but two seconds of frames for
        // CLQ: 60 at 30, 120 at 60, and 48 at 23.976, which counts as 24.
        uint32_t gop;
        // Follows the picture and the rate for the ordinary presets, so HQ at 3840 wide goes from
        // 5.1 at 30 frames to 5.2 at 60. The JVC rows go by width instead: 4.2 at 1920, and 4 or
        // 3.2 at the other widths.
        Level level;
        // In kbit/s. The format can matter too: LQ expects 30000 for 8-bit 4:2:2 and 20000 for
        // NV12.
        uint32_t bitrate;
        // XQ stays variable even at 3840 wide and 60 frames, where HQ and CLQ change to low
        // latency.
        RateControl rateControl;
        // In kbit, from the whole-number share of one frame. HQ at 50000 and 30 frames has 50000 /
        // 30 = 1666, and 2.2 times that is 3665. CLQ at 10000 has 333, and six times that is 1998.
        // Rounding the share down first matters: 10000 * 6 / 30 would give 2000.
        uint32_t sizeI;
        uint32_t sizeP;
        // 2 in the variable and low-latency rows of the ordinary presets; -1, the encoder's own,
        // in the constant-rate and JVC rows.
        int32_t minQp;
        // 0 in the rows with a GOP of 1, and 1 in those with a longer GOP.
        uint32_t periodicityIdr;
        // Main for H.264 and High for H.265, except that the JVC rows expect High although they
        // are H.264.
        Profile profile;
        // The text for the caps, which need not match the enum beside it: the H.265 rows hold
        // High, and the NV12 ones among them "main". It is empty for the presets without settings
        // of their own.
        const char* profileName;
        // True in the rows wider than 1920 and false in the others, whatever their preset.
        bool prefetch;
    } cases[] = {
        {"HQ 1080p30 NV12",
         19,
         1920,
         1080,
         2,
         false,
         Codec::H264,
         QualityPreset::HQ,
         0,
         Codec::H264,
         2,
         Level::L4_1,
         50000,
         RateControl::Variable,
         3665,
         1832,
         2,
         1,
         Profile::Main,
         "main",
         false},
        {"HQ 2160p60 NV12",
         19,
         3840,
         2160,
         5,
         false,
         Codec::H264,
         QualityPreset::HQ,
         0,
         Codec::H264,
         2,
         Level::L5_2,
         150000,
         RateControl::LowLatency,
         0,
         0,
         2,
         1,
         Profile::Main,
         "main",
         true},
        {"HQ 1080p30 latency-insensitive",
         19,
         1920,
         1080,
         2,
         true,
         Codec::H264,
         QualityPreset::HQ,
         0,
         Codec::H264,
         2,
         Level::L4_1,
         50000,
         RateControl::Constant,
         0,
         0,
         -1,
         1,
         Profile::Main,
         "main",
         false},
        {"HQ 2160p30 is not fast",
         19,
         3840,
         2160,
         2,
         false,
         Codec::H264,
         QualityPreset::HQ,
         0,
         Codec::H264,
         2,
         Level::L5_1,
         150000,
         RateControl::Variable,
         11000,
         5500,
         2,
         1,
         Profile::Main,
         "main",
         true},
        {"HQ 2048-wide p60 is not wide",
         19,
         2048,
         1080,
         5,
         false,
         Codec::H264,
         QualityPreset::HQ,
         0,
         Codec::H264,
         2,
         Level::L4_2,
         50000,
         RateControl::Variable,
         1832,
         916,
         2,
         1,
         Profile::Main,
         "main",
         true},
        {"MQ H.265 1080p50 NV12",
         19,
         1920,
         1080,
         4,
         false,
         Codec::H265,
         QualityPreset::MQ,
         0,
         Codec::H265,
         8,
         Level::L4_1,
         20000,
         RateControl::Variable,
         880,
         440,
         2,
         1,
         Profile::High,
         "main",
         false},
        {"XQ 1080p30 10-bit 4:2:2",
         35,
         1920,
         1080,
         2,
         false,
         Codec::H264,
         QualityPreset::XQ,
         0,
         Codec::H264,
         1,
         Level::L4_1,
         200000,
         RateControl::Variable,
         7332,
         0,
         2,
         0,
         Profile::Main,
         "high-4:2:2-intra",
         false},
        {"XQ latency-insensitive",
         35,
         1920,
         1080,
         2,
         true,
         Codec::H264,
         QualityPreset::XQ,
         0,
         Codec::H264,
         1,
         Level::L4_1,
         200000,
         RateControl::Constant,
         0,
         0,
         -1,
         0,
         Profile::Main,
         "high-4:2:2-intra",
         false},
        {"XQ 2160p60 stays variable",
         35,
         3840,
         2160,
         5,
         false,
         Codec::H265,
         QualityPreset::XQ,
         0,
         Codec::H265,
         1,
         Level::L5_1,
         300000,
         RateControl::Variable,
         5500,
         0,
         2,
         0,
         Profile::High,
         "main-422-10-intra",
         true},
        {"LQ 1080p25 8-bit 4:2:2",
         3,
         1920,
         1080,
         1,
         false,
         Codec::H264,
         QualityPreset::LQ,
         0,
         Codec::H264,
         10,
         Level::L4_1,
         30000,
         RateControl::Variable,
         7200,
         2400,
         2,
         1,
         Profile::Main,
         "high-4:2:2",
         false},
        {"LQ ignores the requested bitrate",
         19,
         1920,
         1080,
         2,
         false,
         Codec::H264,
         QualityPreset::LQ,
         7000,
         Codec::H264,
         10,
         Level::L4_1,
         20000,
         RateControl::Variable,
         3996,
         1332,
         2,
         1,
         Profile::Main,
         "main",
         false},
        {"CLQ 1080p30 NV12",
         19,
         1920,
         1080,
         2,
         false,
         Codec::H264,
         QualityPreset::CLQ,
         0,
         Codec::H264,
         60,
         Level::L4_1,
         10000,
         RateControl::Variable,
         1998,
         666,
         2,
         1,
         Profile::Main,
         "main",
         false},
        {"CLQ takes the requested bitrate",
         19,
         1920,
         1080,
         2,
         false,
         Codec::H264,
         QualityPreset::CLQ,
         7000,
         Codec::H264,
         60,
         Level::L4_1,
         7000,
         RateControl::Variable,
         1398,
         466,
         2,
         1,
         Profile::Main,
         "main",
         false},
        {"CLQ H.265 2160p60 NV12",
         19,
         3840,
         2160,
         5,
         false,
         Codec::H265,
         QualityPreset::CLQ,
         0,
         Codec::H265,
         120,
         Level::L5_1,
         16666,
         RateControl::LowLatency,
         0,
         0,
         2,
         1,
         Profile::High,
         "main",
         true},
        {"CLQ 23.976 counts as 24",
         19,
         1920,
         1080,
         10,
         false,
         Codec::H264,
         QualityPreset::CLQ,
         0,
         Codec::H264,
         48,
         Level::L4_1,
         10000,
         RateControl::Variable,
         2496,
         832,
         2,
         1,
         Profile::Main,
         "main",
         false},
        {"preset 0",
         19,
         1920,
         1080,
         2,
         false,
         Codec::H264,
         QualityPreset::None,
         5000,
         Codec::H264,
         1,
         Level::L4_1,
         0,
         RateControl::Constant,
         0,
         0,
         -1,
         0,
         Profile::Main,
         "",
         false},
        {"preset 6 H.265",
         19,
         1920,
         1080,
         2,
         false,
         Codec::H265,
         QualityPreset::Override,
         0,
         Codec::H265,
         1,
         Level::L4,
         0,
         RateControl::Constant,
         0,
         0,
         -1,
         0,
         Profile::High,
         "",
         false},
        {"preset 9",
         35,
         3840,
         2160,
         5,
         false,
         Codec::H264,
         static_cast<QualityPreset>(9),
         0,
         Codec::H264,
         1,
         Level::L5_2,
         0,
         RateControl::Constant,
         0,
         0,
         -1,
         0,
         Profile::Main,
         "",
         true},
        {"JVC-IBBP 1920 wide, H.265 asked",
         35,
         1920,
         1080,
         2,
         false,
         Codec::H265,
         QualityPreset::JvcIBBP,
         0,
         Codec::H264,
         30,
         Level::L4_2,
         12000,
         RateControl::Variable,
         0,
         0,
         -1,
         1,
         Profile::High,
         "high-4:2:2",
         false},
        {"JVC-IBBP 1280 wide",
         19,
         1280,
         720,
         2,
         true,
         Codec::H264,
         QualityPreset::JvcIBBP,
         0,
         Codec::H264,
         30,
         Level::L4,
         8000,
         RateControl::Variable,
         0,
         0,
         -1,
         1,
         Profile::High,
         "high",
         false},
        {"JVC-IP 1920 wide",
         19,
         1920,
         1080,
         2,
         false,
         Codec::H264,
         QualityPreset::JvcIP,
         0,
         Codec::H264,
         15,
         Level::L4_2,
         12000,
         RateControl::Variable,
         0,
         0,
         -1,
         1,
         Profile::High,
         "high",
         false},
        {"JVC-IP 1280 wide",
         51,
         1280,
         720,
         2,
         false,
         Codec::H265,
         QualityPreset::JvcIP,
         0,
         Codec::H264,
         30,
         Level::L3_2,
         8000,
         RateControl::Variable,
         0,
         0,
         -1,
         1,
         Profile::High,
         "high-10",
         false},
        {"JVC-IP 3840 wide",
         19,
         3840,
         2160,
         2,
         false,
         Codec::H264,
         QualityPreset::JvcIP,
         0,
         Codec::H264,
         30,
         Level::L3_2,
         12000,
         RateControl::Variable,
         0,
         0,
         -1,
         1,
         Profile::High,
         "high",
         true},
    };
    for (const auto& c : cases) {
        PipelineConfig config = formatConfig(c.format, c.width, c.height, rate(c.rateCode));
        // Set before the builder runs, as it reads the choice of rate control from the config.
        config.mLatencyInsensitive = c.latencyInsensitive;
        const auto out = buildRecordingCodecConfig(config, c.codec, c.preset, c.requested);
        // An assertion rather than an expectation, because the lines below dereference the record.
        ASSERT_TRUE(out) << c.name;
        // The JVC rows that ask for H.265 expect H.264 here, so the codec asked for is not always
        // the codec given.
        EXPECT_EQ(out->mCodec, c.codecOut) << c.name;
        // The preset comes back as it was given, even the value 9.
        EXPECT_EQ(out->mQualityPreset, c.preset) << c.name;
        EXPECT_EQ(out->mGopLength, c.gop) << c.name;
        EXPECT_EQ(out->mLevel, c.level) << c.name;
        EXPECT_EQ(out->mBitrate, c.bitrate) << c.name;
        EXPECT_EQ(out->mRateControl, c.rateControl) << c.name;
        // The third size, for B pictures, is 0 in each row, also for JVC-IBBP, which does use B
        // frames.
        EXPECT_EQ(out->mMaxPictureSizes, (std::array<uint32_t, 3>{c.sizeI, c.sizeP, 0})) << c.name;
        EXPECT_EQ(out->mMinQp, c.minQp) << c.name;
        EXPECT_EQ(out->mPeriodicityIdr, c.periodicityIdr) << c.name;
        EXPECT_EQ(out->mProfile, c.profile) << c.name;
        EXPECT_STREQ(out->mProfileName, c.profileName) << c.name;
        EXPECT_EQ(out->mPrefetchBuffer, c.prefetch) << c.name;
        // From here on the fields are the same for each preset in the table, so they are written
        // out here and not in the rows.
        EXPECT_EQ(out->mGopMode, CodecConfig::GopMode::Basic) << c.name;
        EXPECT_EQ(out->mGdrMode, CodecConfig::GdrMode::Disabled) << c.name;
        EXPECT_EQ(out->mQuantIFrames, 30) << c.name;
        EXPECT_EQ(out->mMaxQp, -1) << c.name;
        EXPECT_EQ(out->mNalHeader, CodecConfig::NalHeader::FourByteLen) << c.name;
        expectEncoderCommons(*out, config, c.name);
    }
}

// Checks the fields that describe how a GOP is coded, apart from its length: B frames, entropy
// coding, scaling list and slices. The JVC presets are the ones that leave the common values.
TEST(RecordingCodecConfig, GopStructureOfThePresets)
{
    const struct {
        QualityPreset preset;
        // Only the width varies, with the height kept at 1080. The 1928 row shows that JVC-IBBP
        // looks for exactly 1920 and not for at least that: it expects 1 slice, as 1280 does,
        // where 1920 expects 4.
        uint32_t width;
        uint32_t bFrames;
        bool cavlc;
        uint32_t scalingList;
        // JVC-IP expects 2 slices at both its widths; the ordinary presets expect 8.
        uint32_t numSlices;
    } cases[] = {
        {QualityPreset::HQ, 1920, 0, false, 1, 8},      {QualityPreset::XQ, 1920, 0, false, 1, 8},
        {QualityPreset::None, 1920, 0, false, 1, 8},    {QualityPreset::JvcIP, 1920, 0, true, 0, 2},
        {QualityPreset::JvcIP, 1280, 0, true, 0, 2},    {QualityPreset::JvcIBBP, 1920, 2, false, 3, 4},
        {QualityPreset::JvcIBBP, 1280, 2, false, 3, 1}, {QualityPreset::JvcIBBP, 1928, 2, false, 3, 1},
    };
    for (const auto& c : cases) {
        const auto out = buildRecordingCodecConfig(formatConfig(19, c.width, 1080), Codec::H264, c.preset, 0);
        ASSERT_TRUE(out);
        // The preset is cast to int for the message, since a scoped enum does not convert to a
        // number by itself.
        EXPECT_EQ(out->mBFrames, c.bFrames) << int(c.preset) << " " << c.width;
        EXPECT_EQ(out->mCavlc, c.cavlc) << int(c.preset) << " " << c.width;
        EXPECT_EQ(out->mScalingList, c.scalingList) << int(c.preset) << " " << c.width;
        EXPECT_EQ(out->mNumSlices, c.numSlices) << int(c.preset) << " " << c.width;
    }
    // The fixed-size words are never 1920 wide.
    const auto jvc = buildRecordingCodecConfig(wordConfig(PackedVideoFormat::kSize500x100), Codec::H264,
                                               QualityPreset::JvcIBBP, 0);
    // The values of the 1280-wide JVC-IBBP row; a width of 1920 would give level 4.2 and 12000.
    EXPECT_EQ(jvc->mLevel, Level::L4);
    EXPECT_EQ(jvc->mBitrate, 8000u);
}

// Checks the bitrate chosen when none is asked for and there is no destination. It depends on the
// pixel format and on which of two groups the frame rate falls in.
TEST(StreamingCodecConfig, DefaultBitrates)
{
    const struct {
        // The codes 0, 1, 2, 10 and 11 form the slower group, and the others listed the faster
        // one, which gets more bits for each format.
        uint32_t rateCode;
        uint32_t format35;
        uint32_t format3;
        // For a format that is neither 35 nor 3; format 51 is tried for it.
        uint32_t other;
    } cases[] = {
        {0, 6000, 5000, 4500},  {1, 6000, 5000, 4500}, {2, 6000, 5000, 4500},  {10, 6000, 5000, 4500},
        {11, 6000, 5000, 4500}, {3, 8000, 7000, 6250}, {4, 8000, 7000, 6250},  {5, 8000, 7000, 6250},
        {6, 8000, 7000, 6250},  {9, 8000, 7000, 6250}, {12, 8000, 7000, 6250}, {13, 8000, 7000, 6250},
        {15, 8000, 7000, 6250},
    };
    for (const auto& c : cases) {
        // The two arrays run in step: the expected bitrate at an index belongs to the format at
        // the same index.
        const uint32_t expected[3] = {c.format35, c.format3, c.other};
        const uint8_t formats[3] = {35, 3, 51};
        for (int f = 0; f < 3; ++f) {
            // The last argument, 0, asks for the default. At rate code 2 and format 35 that is
            // 6000, at rate code 4 it is 8000.
            const auto out = buildStreamingCodecConfig(formatConfig(formats[f], 1920, 1080, rate(c.rateCode)),
                                                       Codec::H264, 0);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->mBitrate, expected[f]) << "rate " << c.rateCode << " format " << int(formats[f]);
        }
    }
    // A bitrate that is asked for wins over the default, here 3000 in place of the 35 column's
    // values.
    const auto requested = buildStreamingCodecConfig(formatConfig(35, 1920, 1080), Codec::H264, 3000);
    EXPECT_EQ(requested->mBitrate, 3000u);
}

// Checks how the stream's destination shapes the record. RTMP, RTMPS, RTSP, NDI, no protocol and
// no destination share one set of values, SRT differs from them in the NAL header only, and the
// two ZARP kinds have rate control, sizes and QP limits of their own.
TEST(StreamingCodecConfig, ByDestination)
{
    const struct {
        const char* name;
        // Null in one row, which expects the same record as the RTMP row with the same inputs.
        std::unique_ptr<StreamUrlParser> url;
        uint8_t format;
        uint32_t rateCode;
        // ZARP cloud takes the 4000 asked for, while ZARP local expects 2000 although 9000 is
        // asked.
        uint16_t requested;
        // Expected.
        uint32_t bitrate;
        RateControl rateControl;
        std::array<uint32_t, 3> sizes;
        CodecConfig::GopMode gopMode;
        // Only the ZARP local row uses gradual refresh, together with the low-delay GOP mode.
        CodecConfig::GdrMode gdrMode;
        int32_t quantIFrames;
        int32_t minQp;
        int32_t maxQp;
        // One slice for ZARP, eight for the others.
        uint32_t numSlices;
        CodecConfig::NalHeader nalHeader;
    } cases[] = {
        {"RTMP 59.94 10-bit 4:2:2",
         destination(StreamProtocol::RTMP),
         35,
         13,
         0,
         8000,
         RateControl::Variable,
         {798, 266, 52},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         30,
         2,
         -1,
         8,
         CodecConfig::NalHeader::AnnexB},
        {"no destination",
         nullptr,
         35,
         13,
         0,
         8000,
         RateControl::Variable,
         {798, 266, 52},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         30,
         2,
         -1,
         8,
         CodecConfig::NalHeader::AnnexB},
        {"RTMPS",
         destination(StreamProtocol::RTMPS),
         19,
         2,
         4500,
         4500,
         RateControl::Variable,
         {900, 300, 60},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         30,
         2,
         -1,
         8,
         CodecConfig::NalHeader::AnnexB},
        {"RTSP",
         destination(StreamProtocol::RTSP),
         19,
         2,
         0,
         4500,
         RateControl::Variable,
         {900, 300, 60},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         30,
         2,
         -1,
         8,
         CodecConfig::NalHeader::AnnexB},
        {"NDI",
         destination(StreamProtocol::NDI),
         3,
         4,
         0,
         7000,
         RateControl::Variable,
         {840, 280, 56},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         30,
         2,
         -1,
         8,
         CodecConfig::NalHeader::AnnexB},
        {"protocol none",
         destination(StreamProtocol::None),
         19,
         2,
         0,
         4500,
         RateControl::Variable,
         {900, 300, 60},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         30,
         2,
         -1,
         8,
         CodecConfig::NalHeader::AnnexB},
        {"SRT",
         destination(StreamProtocol::SRT),
         19,
         2,
         0,
         4500,
         RateControl::Variable,
         {900, 300, 60},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         30,
         2,
         -1,
         8,
         CodecConfig::NalHeader::ByteStream},
        {"ZARP cloud",
         destination(StreamProtocol::ZarpCloud),
         35,
         2,
         0,
         2500,
         RateControl::Constant,
         {332, 332, 0},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         20,
         10,
         51,
         1,
         CodecConfig::NalHeader::AnnexB},
        {"ZARP cloud requested",
         destination(StreamProtocol::ZarpCloud),
         35,
         4,
         4000,
         4000,
         RateControl::Constant,
         {320, 320, 0},
         CodecConfig::GopMode::Basic,
         CodecConfig::GdrMode::Disabled,
         20,
         10,
         51,
         1,
         CodecConfig::NalHeader::AnnexB},
        {"ZARP local requested 9000",
         destination(StreamProtocol::ZarpLocal),
         35,
         2,
         9000,
         2000,
         RateControl::Constant,
         {198, 198, 0},
         CodecConfig::GopMode::LowDelayP,
         CodecConfig::GdrMode::Horizontal,
         20,
         10,
         51,
         1,
         CodecConfig::NalHeader::AnnexB},
    };
    for (const auto& c : cases) {
        PipelineConfig config = formatConfig(c.format, 1920, 1080, rate(c.rateCode));
        // The row keeps its parser and the config gets a copy, as each owns the one it points to.
        if (c.url)
            config.mStreamUrl = std::make_unique<StreamUrlParser>(*c.url);
        // The rows name no codec, so both are tried and must agree in the fields the rows list.
        for (Codec codec : {Codec::H264, Codec::H265}) {
            const auto out = buildStreamingCodecConfig(config, codec, c.requested);
            ASSERT_TRUE(out) << c.name;
            // Two seconds of frames, taken from the same rate helper for both codecs; at rate code
            // 2 that is 2 * 30 = 60.
            const uint32_t gop = 2 * codecFramesPerSecond(rate(c.rateCode));
            EXPECT_EQ(out->mCodec, codec) << c.name;
            // Streaming takes no preset from its caller and marks its records with Override.
            EXPECT_EQ(out->mQualityPreset, QualityPreset::Override) << c.name;
            EXPECT_EQ(out->mGopLength, gop) << c.name;
            EXPECT_EQ(out->mBitrate, c.bitrate) << c.name;
            EXPECT_EQ(out->mRateControl, c.rateControl) << c.name;
            EXPECT_EQ(out->mMaxPictureSizes, c.sizes) << c.name;
            EXPECT_EQ(out->mGopMode, c.gopMode) << c.name;
            EXPECT_EQ(out->mGdrMode, c.gdrMode) << c.name;
            EXPECT_EQ(out->mQuantIFrames, c.quantIFrames) << c.name;
            EXPECT_EQ(out->mMinQp, c.minQp) << c.name;
            EXPECT_EQ(out->mMaxQp, c.maxQp) << c.name;
            EXPECT_EQ(out->mNumSlices, c.numSlices) << c.name;
            EXPECT_EQ(out->mNalHeader, c.nalHeader) << c.name;
            EXPECT_EQ(out->mProfile, codec == Codec::H264 ? Profile::Main : Profile::High) << c.name;
            // Level and profile name are compared with what the config and the table function
            // return. This shows that the builder passes on the right codec, profile and GOP
            // length, not that the tables hold the right entries.
            EXPECT_EQ(out->mLevel, config.codecLevel(codec)) << c.name;
            EXPECT_STREQ(out->mProfileName, codecProfileName(c.format, codec, out->mProfile, gop)) << c.name;
            EXPECT_EQ(out->mPeriodicityIdr, 1u) << c.name;
            EXPECT_EQ(out->mBFrames, 0u) << c.name;
            EXPECT_FALSE(out->mCavlc) << c.name;
            EXPECT_EQ(out->mScalingList, 1u) << c.name;
            expectEncoderCommons(*out, config, c.name);
        }
    }
}

// Checks that a frame rate the builders cannot count gives no record and one log line, instead of
// a division by zero.
TEST(CodecConfigBuilders, UnsupportedFrameRateLogsAndGivesNothing)
{
    // The code 16 gives 0 frames a second, as the expected message shows.
    const PipelineConfig config = formatConfig(19, 1920, 1080, static_cast<FrameRate>(16));
    std::unique_ptr<CodecConfig> out;
    // The record is set from inside the lambda, because captureLog hands back the logged text.
    std::string log = captureLog([&] { out = buildRecordingCodecConfig(config, Codec::H264, QualityPreset::HQ, 0); });
    EXPECT_FALSE(out);
    // The prefix names the source that logged, which tells the recording builder's line from the
    // streaming builder's, as the message itself is the same.
    EXPECT_THAT(log, HasSubstr("lib/gst_pipeline/recording_codec_config_builder:"));
    EXPECT_THAT(log, HasSubstr(" Avoiding divide by zero on framerate=0\n"));
    // One line end means one line, so the failure is not reported twice on its way out.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    log = captureLog([&] { out = buildStreamingCodecConfig(config, Codec::H264, 0); });
    EXPECT_FALSE(out);
    EXPECT_THAT(log, HasSubstr("lib/gst_pipeline/streaming_codec_config_builder:"));
    EXPECT_THAT(log, HasSubstr(" Avoiding divide by zero on framerate=0\n"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Walks the pipeline types by number and checks which kind of record each gets: 0 and 1 recording,
// 3 to 9 streaming, 2 and 10 to 12 a decoder, and 13 and 14 none.
TEST(MakeCodecConfig, ChoosesByPipelineType)
{
    // A decoder's record has only these four fields set. The rest, such as bitrate and GOP length,
    // keep their defaults, so a value that strays in from an encoder makes the comparison fail.
    auto decoder = [](Codec codec, CodecConfig::NalHeader header, CodecConfig::NalAlign align) {
        CodecConfig out;
        out.mCodec = codec;
        out.mNalHeader = header;
        out.mNalAlign = align;
        out.mScalingList = 1;
        return out;
    };
    for (Codec codec : {Codec::H264, Codec::H265}) {
        for (uint32_t type = 0; type <= 14; ++type) {
            PipelineConfig config = formatConfig(19, 1920, 1080);
            config.mType = static_cast<Type>(type);
            // MQ and 3000 are passed for each type. The streaming builder is not given the preset,
            // and the decoder records show neither.
            const auto out = makeCodecConfig(config, codec, QualityPreset::MQ, 3000);
            // Stays null for the types 13 and 14, which no branch below handles.
            std::unique_ptr<CodecConfig> expected;
            if (type <= 1)
                expected = buildRecordingCodecConfig(config, codec, QualityPreset::MQ, 3000);
            else if (type == 2)
                expected = std::make_unique<CodecConfig>(
                    decoder(codec, CodecConfig::NalHeader::FourByteLen, CodecConfig::NalAlign::Au));
            else if (type <= 9)
                expected = buildStreamingCodecConfig(config, codec, 3000);
            else if (type == 10)
                expected = std::make_unique<CodecConfig>(
                    decoder(codec, CodecConfig::NalHeader::ByteStream, CodecConfig::NalAlign::Nal));
            else if (type <= 12)
                expected = std::make_unique<CodecConfig>(
                    decoder(codec, CodecConfig::NalHeader::ByteStream, CodecConfig::NalAlign::Au));
            // Both must be present or both absent; the assertion keeps the comparison below from
            // dereferencing a null expected record.
            ASSERT_EQ(bool(out), bool(expected)) << "type " << type;
            if (out) {
                // The operator compares whole records, so a field that is not named in this test
                // counts as well.
                EXPECT_TRUE(*out == *expected) << "type " << type;
            }
        }
    }
    // NDI reception gets the same record as type 10: byte stream, aligned to NAL units.
    const auto ndi = makeNdiRxCodecConfig(Codec::H265);
    EXPECT_TRUE(*ndi == decoder(Codec::H265, CodecConfig::NalHeader::ByteStream, CodecConfig::NalAlign::Nal));
    // Needs a check of its own, as the comparison above takes a null name for an empty one.
    ASSERT_NE(ndi->mProfileName, nullptr);
    EXPECT_STREQ(ndi->mProfileName, "");

    // A builder that gives nothing must come through as null, not as an empty record. The log text
    // is dropped here, since the test before this one checks it.
    PipelineConfig unsupported = formatConfig(19, 1920, 1080, static_cast<FrameRate>(16));
    unsupported.mType = Type::Capture;
    captureLog([&] { EXPECT_FALSE(makeCodecConfig(unsupported, Codec::H264, QualityPreset::HQ, 0)); });
}

// Checks the smaller or larger copy of a source's configuration made for an NDI preview: the
// bitrate follows the picture's area, and the rest is built afresh for the new size.
TEST(MakeNdiCodecConfig, ScalesTheBitrateByArea)
{
    const struct {
        const char* name;
        // The packed video format, which gives the source its size and frame rate in one number.
        uint32_t word;
        bool hasCodec;
        Codec codec;
        // Scaled by new area over old area and rounded down. From 1920x1080 to 640x360 is a ninth,
        // so 6000 gives 666; to 1280x720 is four ninths, so 40000 gives 17777.
        uint32_t sourceBitrate;
        uint32_t width;
        uint32_t height;
        // The width of the builder's bitrate argument, which is why larger results stop at 65535.
        // The upscaled row would reach 65535 * 4 = 262140. The 20000 row has a product of 20000 *
        // 640 * 360 = 4608000000, which needs more than 32 bits on the way although the result is
        // small.
        uint16_t expected;
    } cases[] = {
        {"1080p at 6000 to 640x360", 0x121CF023, true, Codec::H264, 6000, 640, 360, 666},
        {"1080p at 40000 to 720p", 0x121CF023, true, Codec::H265, 40000, 1280, 720, 17777},
        {"500x100 word", PackedVideoFormat::kSize500x100, true, Codec::H264, 1000, 100, 50, 100},
        {"1080x170 word", PackedVideoFormat::kHeight170, true, Codec::H264, 1836, 540, 80, 432},
        // Past 32 bits in the product: exact in 64.
        {"same size at 20000", 0x10B45023, true, Codec::H264, 20000, 640, 360, 20000},
        // Past 16 bits in the result: clamped.
        {"upscaled past 65535", 0x121CF023, true, Codec::H264, 65535, 3840, 2160, 65535},
        {"huge source bitrate", 0x121CF023, true, Codec::H264, 0xFFFFFFFF, 640, 360, 65535},
        {"zero-sized source", 0x03C00023, true, Codec::H264, 6000, 640, 360, 0},
        {"no codec configuration", 0x121CF023, false, Codec::H264, 0, 640, 360, 0},
    };
    for (const auto& c : cases) {
        PipelineConfig source = wordConfig(c.word);
        // Type and destination are set so that the checks below can see them carried over.
        source.mType = Type::StreamTxNDI;
        source.mStreamUrl = std::make_unique<StreamUrlParser>(StreamUrlParser::setDefaultTarget(11, 0, "k"));
        // Without a codec record the source has no bitrate to scale, and the row expects an H.264
        // preview.
        if (c.hasCodec) {
            source.mCodecConfig = std::make_unique<CodecConfig>();
            source.mCodecConfig->mCodec = c.codec;
            source.mCodecConfig->mBitrate = c.sourceBitrate;
        }
        const PipelineConfig preview = makeNdiCodecConfig(source, c.width, c.height);
        // Only the size may change in the format; the frame rate and pixel format must stay those
        // of the source.
        EXPECT_EQ(preview.mVideoFormat, source.mVideoFormat.withSize(c.width, c.height)) << c.name;
        EXPECT_EQ(preview.mType, source.mType) << c.name;
        ASSERT_TRUE(preview.mStreamUrl) << c.name;
        // The preview must own a parser of its own, so that either config can go first.
        EXPECT_NE(preview.mStreamUrl.get(), source.mStreamUrl.get()) << c.name;
        ASSERT_TRUE(preview.mCodecConfig) << c.name;
        // Built from the preview and not the source, so that level and prefetch buffer are judged
        // by the new size.
        const auto expected = buildStreamingCodecConfig(preview, c.codec, c.expected);
        EXPECT_TRUE(*preview.mCodecConfig == *expected) << c.name << ": bitrate " << preview.mCodecConfig->mBitrate;
        // An expected 0 means that no bitrate is asked for, and the builder then puts its default
        // in the record. The zero-sized source takes this way too, without a division by its area.
        if (c.expected != 0) {
            EXPECT_EQ(preview.mCodecConfig->mBitrate, c.expected) << c.name;
        }
    }
}

// Checks that a failed build leaves the preview without a codec record, while its format is still
// filled in.
TEST(MakeNdiCodecConfig, UnsupportedFrameRateLeavesNoCodecConfig)
{
    PipelineConfig source = formatConfig(35, 1920, 1080, static_cast<FrameRate>(16));
    // The source has a record here, so a preview that merely kept a copy of it would fail the
    // check below.
    source.mCodecConfig = std::make_unique<CodecConfig>();
    PipelineConfig preview;
    captureLog([&] { preview = makeNdiCodecConfig(source, 640, 360); });
    EXPECT_FALSE(preview.mCodecConfig);
    // The new size is there even though the codec record is not, so a caller has to look at
    // mCodecConfig itself to notice the failure.
    EXPECT_EQ(preview.mVideoFormat.width(), 640u);
}
