/*
 * Pins down the value behaviour that pipeline configurations rely on: how a packed format word
 * yields frame sizes, what a default record holds, when two records are equal, and that copies
 * share nothing. The comparison and copy tests start from fullConfig(), which fills the optional
 * and owned parts so that changing or removing them can be observed. The last test covers the
 * lookup of typed options by id.
 */
#include "gst_pipeline/pipeline_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "gst_pipeline/pipeline_option.h"

// The ordinary rows fit a width in units of 8 in bits 8-17, a height in units of 8 in bits 18-26,
// and the interlaced flag in bit 30. In 0x121CF023 these give 240 x 8 = 1920 and 135 x 8 = 1080.
// Sizes such as 500 or 170 are no multiples of 8, so three exact words have fixed sizes; changing
// the low byte of 0x00303E0A to 0x0B brings back 62 x 8 = 496 by 12 x 8 = 96.
TEST(PackedVideoFormat, SizesIncludingTheFixedSizeWords)
{
    const struct {
        uint32_t word;
        uint32_t width;
        uint32_t height;
        bool interlaced;
        uint8_t bufferFormat;
    } cases[] = {
        {0x121CF023, 1920, 1080, false, 35},
        {0x00303E0A, 500, 100, false, 0x0A},
        {0x20F80C0A, 100, 500, false, 0x0A},
        {0x2054870A, 1080, 170, false, 0x0A},
        // Neighbours of the special words follow the rule.
        {0x00303E0B, 496, 96, false, 0x0B},
        {0x2054870B, 1080, 168, false, 0x0B},
        {0x521CF013, 1920, 1080, true, 19},
        {0x03C00013, 0, 1920, false, 19},
        {0x7FFFFFFF, 8184, 4088, true, 0xFF},
        {0, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        const PackedVideoFormat format(c.word);
        // The word is printed in hex on failure, so that the row can be found in the table.
        EXPECT_EQ(format.width(), c.width) << std::hex << c.word;
        EXPECT_EQ(format.height(), c.height) << std::hex << c.word;
        EXPECT_EQ(format.interlaced(), c.interlaced) << std::hex << c.word;
        EXPECT_EQ(format.bufferFormat(), c.bufferFormat) << std::hex << c.word;
    }
}

TEST(PackedVideoFormat, WithSizeKeepsTheOtherFields)
{
    // For 640 x 360 the fields are 80 (0x50) and 45 (0x2D). Shifted by 8 and 18 bits they give
    // 0x5000 and 0xB40000, and with the kept 0x10000023 the first row becomes 0x10B45023. The row
    // of all ones shows that bit 31 is not carried over: its top byte comes out as 0x78.
    const struct {
        uint32_t word;
        uint32_t width;
        uint32_t height;
        uint32_t expected;
    } cases[] = {
        {0x121CF023, 640, 360, 0x10B45023},
        {0x521CF013, 640, 360, 0x50B45013},
        {0xFFFFFFFF, 640, 360, 0x78B450FF},
        {0x00303E0A, 1920, 1080, 0x021CF00A},
    };
    for (const auto& c : cases) {
        const PackedVideoFormat format = PackedVideoFormat(c.word).withSize(c.width, c.height);
        EXPECT_EQ(format.word, c.expected) << std::hex << c.word;
        // Reading the size back matters for the last row: its input is a fixed-size word, and the
        // result must follow the ordinary rule again.
        EXPECT_EQ(format.width(), c.width);
        EXPECT_EQ(format.height(), c.height);
    }
}

TEST(PipelineConfig, Defaults)
{
    const PipelineConfig config;
    EXPECT_EQ(config.mVideoFormat.word, 0x121CF023u);
    EXPECT_EQ(config.mVideoFormat.width(), 1920u);
    EXPECT_EQ(config.mVideoFormat.height(), 1080u);
    EXPECT_FALSE(config.mVideoFormat.interlaced());
    EXPECT_EQ(config.mVideoFormat.bufferFormat(), static_cast<uint8_t>(BufferFormat::NV16_10LE32));
    EXPECT_EQ(config.mPlaneSeparation, PlaneSeparation::Lines2176);
    EXPECT_EQ(config.mStride, BufferStride::Bytes8192);
    EXPECT_EQ(config.mFrameRate, FrameRate::Fps30);
    EXPECT_FALSE(config.mInputFrameRate);
    EXPECT_EQ(config.mMode, PipelineConfig::Mode::None);
    EXPECT_EQ(config.mType, PipelineConfig::Type::None);
    EXPECT_EQ(config.mMaxFrames, 0u);
    // GStreamer gives this name only when range, matrix, transfer and primaries all match, so one
    // string checks the four fields. The string is allocated and must be freed.
    gchar* colorimetry = gst_video_colorimetry_to_string(&config.mColorimetry);
    EXPECT_STREQ(colorimetry, "bt709");
    g_free(colorimetry);
    EXPECT_FALSE(config.mCodecConfig);
    EXPECT_FALSE(config.mStreamUrl);
    EXPECT_FALSE(config.mAudioCount);
    EXPECT_FALSE(config.mAudioMask);
    EXPECT_EQ(config.mAudioCodec, AudioCodec::None);

    // The neutral audio properties.
    EXPECT_EQ(config.sampleRate(), 0u);
    EXPECT_EQ(config.sampleRateIndex(), 255u);
    EXPECT_EQ(config.samplesPerBlock(), 0u);
    EXPECT_EQ(config.bitWidth(), 0u);
    EXPECT_STREQ(config.formatName(), "");
    EXPECT_STREQ(config.layoutName(), "");
    EXPECT_EQ(config.codecType(), 0u);
    EXPECT_EQ(config.bitRate(), 0u);
}

namespace {

// Each call builds its own codec configuration and destination, so two results are equal in
// content while their pointers differ.
PipelineConfig fullConfig()
{
    PipelineConfig config;
    config.mCodecConfig = std::make_unique<CodecConfig>();
    config.mCodecConfig->mBitrate = 5000;
    config.mCodecConfig->mProfileName = "main";
    // The parse result is dereferenced at once, so this URL has to be one that parses.
    config.mStreamUrl = std::make_unique<StreamUrlParser>(*StreamUrlParser::parse("srt://h:9000?mode=caller"));
    config.mAudioCount = 2;
    config.mAudioMask = 3;
    config.mInputFrameRate = FrameRate::Fps60;
    config.mModel = "model";
    return config;
}

} // namespace

TEST(PipelineConfig, EqualityLooksAtEveryField)
{
    const PipelineConfig base = fullConfig();
    // Without this baseline the inequalities below would prove nothing, since two fresh records
    // might differ anyway.
    EXPECT_TRUE(base == fullConfig());

    using Change = std::function<void(PipelineConfig&)>;
    // Each row makes one change to a fresh fullConfig(). The new value must differ from the one
    // set there: an audio count of 2 would change nothing, hence 4. Optional and owned parts have
    // a row for another value and one for absence where both paths matter, as with the input frame
    // rate. A field added to the record needs a row here.
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"video format", [](PipelineConfig& c) { c.mVideoFormat = PackedVideoFormat(0x121CF013); }},
        {"plane separation", [](PipelineConfig& c) { c.mPlaneSeparation = PlaneSeparation::Lines1088; }},
        {"stride", [](PipelineConfig& c) { c.mStride = BufferStride::Bytes4096; }},
        {"frame rate", [](PipelineConfig& c) { c.mFrameRate = FrameRate::Fps25; }},
        {"input frame rate value", [](PipelineConfig& c) { c.mInputFrameRate = FrameRate::Fps50; }},
        {"input frame rate absent", [](PipelineConfig& c) { c.mInputFrameRate.reset(); }},
        {"mode", [](PipelineConfig& c) { c.mMode = PipelineConfig::Mode::Encode; }},
        {"type", [](PipelineConfig& c) { c.mType = PipelineConfig::Type::Capture; }},
        {"max frames", [](PipelineConfig& c) { c.mMaxFrames = 1; }},
        {"colour range", [](PipelineConfig& c) { c.mColorimetry.range = GST_VIDEO_COLOR_RANGE_0_255; }},
        {"colour matrix", [](PipelineConfig& c) { c.mColorimetry.matrix = GST_VIDEO_COLOR_MATRIX_BT601; }},
        {"transfer", [](PipelineConfig& c) { c.mColorimetry.transfer = GST_VIDEO_TRANSFER_SRGB; }},
        {"primaries", [](PipelineConfig& c) { c.mColorimetry.primaries = GST_VIDEO_COLOR_PRIMARIES_BT2020; }},
        {"latency insensitive", [](PipelineConfig& c) { c.mLatencyInsensitive = true; }},
        {"no input", [](PipelineConfig& c) { c.mNoInput = true; }},
        {"url changed", [](PipelineConfig& c) { c.mUrlChanged = true; }},
        {"key changed", [](PipelineConfig& c) { c.mStreamKeyChanged = true; }},
        {"live cloud upload", [](PipelineConfig& c) { c.mLiveCloudUpload = true; }},
        {"audio count", [](PipelineConfig& c) { c.mAudioCount = 4; }},
        {"audio count absent", [](PipelineConfig& c) { c.mAudioCount.reset(); }},
        {"audio mask", [](PipelineConfig& c) { c.mAudioMask = 1; }},
        {"model", [](PipelineConfig& c) { c.mModel = "x"; }},
        {"user name", [](PipelineConfig& c) { c.mUserName = "x"; }},
        {"system version", [](PipelineConfig& c) { c.mSystemVersion = "x"; }},
        {"device id", [](PipelineConfig& c) { c.mDeviceId = "x"; }},
        {"device zid", [](PipelineConfig& c) { c.mDeviceZid = "x"; }},
        {"ndi source", [](PipelineConfig& c) { c.mNdiSrcName = "x"; }},
        {"talkback", [](PipelineConfig& c) { c.mTalkbackTx = true; }},
        {"no ndi preview", [](PipelineConfig& c) { c.mNoNdiPreview = true; }},
        {"audio codec", [](PipelineConfig& c) { c.mAudioCodec = AudioCodec::AAC; }},
        {"codec config absent", [](PipelineConfig& c) { c.mCodecConfig.reset(); }},
        {"codec bitrate", [](PipelineConfig& c) { c.mCodecConfig->mBitrate = 1; }},
        {"profile name text", [](PipelineConfig& c) { c.mCodecConfig->mProfileName = "high"; }},
        {"profile name absent", [](PipelineConfig& c) { c.mCodecConfig->mProfileName = nullptr; }},
        {"stream url absent", [](PipelineConfig& c) { c.mStreamUrl.reset(); }},
        {"stream url host",
         [](PipelineConfig& c) {
             // Differs from the URL in fullConfig() in the host alone, "x" for "h".
             c.mStreamUrl = std::make_unique<StreamUrlParser>(*StreamUrlParser::parse("srt://x:9000?mode=caller"));
         }},
        {"stream url server",
         [](PipelineConfig& c) { c.mStreamUrl = std::make_unique<StreamUrlParser>(c.mStreamUrl->setIp("1.2.3.4")); }},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so changes do not add up and a failure points at one field.
        PipelineConfig other = fullConfig();
        c.change(other);
        EXPECT_FALSE(base == other) << c.name;
        // Checked in both directions, because a part may be missing on the left or on the right,
        // and neither may be dereferenced then.
        EXPECT_FALSE(other == base) << c.name;
    }
}

// Fixes the limits of equality: a difference in these parts of the destination alone does not make
// two configurations unequal, so code that must notice one cannot rely on operator==.
TEST(PipelineConfig, EqualityIgnoresTheUrlsTargetAndSrtOptions)
{
    const PipelineConfig base = fullConfig();
    PipelineConfig other = fullConfig();
    // The same host, port and mode as in fullConfig(), behind another leading scheme and with a
    // passphrase added.
    other.mStreamUrl = std::make_unique<StreamUrlParser>(
        *StreamUrlParser::parse("rtmp://srt://h:9000?mode=caller&passphrase=secret"));
    EXPECT_TRUE(base == other);
    // Two records whose destinations are made with the same arguments except for the target, so
    // that the target is the sole difference.
    PipelineConfig custom = fullConfig(), named = fullConfig();
    custom.mStreamUrl = std::make_unique<StreamUrlParser>(
        StreamUrlParser::setDefaultTarget(static_cast<unsigned>(StreamingTarget::CustomURL), 4, nullptr));
    named.mStreamUrl = std::make_unique<StreamUrlParser>(
        StreamUrlParser::setDefaultTarget(static_cast<unsigned>(StreamingTarget::TxSRT), 4, nullptr));
    EXPECT_TRUE(custom == named);
}

TEST(PipelineConfig, ProfileNamesCompareAsText)
{
    // A separate array, so its address differs from that of the literal below; comparing pointers
    // would call the two names unequal.
    static const char kMain[] = "main";
    PipelineConfig a = fullConfig(), b = fullConfig();
    a.mCodecConfig->mProfileName = "main";
    b.mCodecConfig->mProfileName = kMain;
    EXPECT_TRUE(a == b);
    // Two missing names are equal; a missing name against a present one is covered by the "profile
    // name absent" row above.
    a.mCodecConfig->mProfileName = nullptr;
    b.mCodecConfig->mProfileName = nullptr;
    EXPECT_TRUE(a == b);
}

TEST(PipelineConfig, CopiesAreDeep)
{
    const PipelineConfig source = fullConfig();
    PipelineConfig copy(source);
    EXPECT_TRUE(copy == source);
    // Asserted, not just expected, because the lines below dereference both.
    ASSERT_TRUE(copy.mCodecConfig && copy.mStreamUrl);
    EXPECT_NE(copy.mCodecConfig.get(), source.mCodecConfig.get());
    EXPECT_NE(copy.mStreamUrl.get(), source.mStreamUrl.get());
    // Writing through the copy and reading the source shows that the bitrate is not shared, beyond
    // the addresses being different.
    copy.mCodecConfig->mBitrate = 1;
    EXPECT_EQ(source.mCodecConfig->mBitrate, 5000u);
    EXPECT_EQ(source.mStreamUrl->mHost, "h");

    // Assignment replaces both; an absent one in the source leaves none.
    PipelineConfig target = fullConfig();
    // The right side is a temporary, so this takes the move assignment; the two assignments
    // further down read from const objects and take the copying one.
    target = PipelineConfig();
    EXPECT_FALSE(target.mCodecConfig);
    EXPECT_FALSE(target.mStreamUrl);
    const PipelineConfig empty;
    target = source;
    EXPECT_TRUE(target == source);
    EXPECT_NE(target.mCodecConfig.get(), source.mCodecConfig.get());
    // The target holds both owned parts at this point, so copying an empty record has to remove
    // them.
    target = empty;
    EXPECT_TRUE(target == empty);
}

// A lookup needs both the id and the exact value type to fit. The search ends at the first option
// with the id, whatever its type, and a null result stands for "not found" as well as "other
// type".
TEST(GetOptionValue, FirstOptionWithTheIdDecides)
{
    // The order of the list is part of the test: ids 7 and 23 appear twice, the first with
    // different types, the second with different values.
    const PipelineOptions options{
        std::make_shared<PipelineOptionValue<std::string>>(10, "rtmp://h/a/k"),
        std::make_shared<PipelineOptionValue<bool>>(2, true),
        std::make_shared<PipelineOptionValue<std::string>>(7, "not a bool"),
        std::make_shared<PipelineOptionValue<bool>>(7, true),
        std::make_shared<PipelineOptionValue<unsigned int>>(23, 2u),
        std::make_shared<PipelineOptionValue<unsigned int>>(23, 4u),
        std::make_shared<PipelineOptionValue<std::array<unsigned int, 3>>>(18, std::array<unsigned int, 3>{1, 2, 3}),
        std::make_shared<PipelineOptionValue<std::array<int, 3>>>(19, std::array<int, 3>{-1, 0, 1}),
    };
    // Asserted before the next line reads through the pointer.
    ASSERT_NE(getOptionValue<std::string>(options, 10), nullptr);
    EXPECT_EQ(*getOptionValue<std::string>(options, 10), "rtmp://h/a/k");
    ASSERT_NE(getOptionValue<bool>(options, 2), nullptr);
    EXPECT_TRUE(*getOptionValue<bool>(options, 2));
    // The first option 7 holds a string, so asking for a bool gives null although a bool with that
    // id follows.
    EXPECT_EQ(getOptionValue<bool>(options, 7), nullptr);
    EXPECT_EQ(*getOptionValue<std::string>(options, 7), "not a bool");
    // Of the values 2 and 4 stored under id 23, the earlier one wins.
    EXPECT_EQ(*getOptionValue<unsigned int>(options, 23), 2u);
    EXPECT_EQ(getOptionValue<std::string>(options, 23), nullptr);
    EXPECT_EQ((*getOptionValue<std::array<unsigned int, 3>>(options, 18)), (std::array<unsigned int, 3>{1, 2, 3}));
    EXPECT_EQ((*getOptionValue<std::array<int, 3>>(options, 19)), (std::array<int, 3>{-1, 0, 1}));
    EXPECT_EQ(getOptionValue<bool>(options, 99), nullptr);
    // An empty list is valid input and gives null, like an unknown id.
    EXPECT_EQ(getOptionValue<bool>({}, 2), nullptr);
}
