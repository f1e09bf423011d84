/*
 * Pins the codec decision tables with literal expected values. Each case builds a PipelineConfig
 * through formatConfig or wordConfig and asks it for a level, a prefetch decision or a preset
 * bitrate, while frame rates and profile names are asked of the free functions directly. The level
 * tests and the bitrate tests are not chained: presetBitrate is handed its level by the row, so a
 * changed level table does not disturb the bitrate cases. Many rows use raw codes cast to
 * enumerations, which pins the fallback for values without a table entry. Nothing is shared
 * between tests except constants, so they can run in any order.
 */
#include "gst_pipeline/codec_tables.h"

#include <gtest/gtest.h>

#include "gst_pipeline/codec_names.h"
#include "gst_pipeline/codec_test_util.h"

namespace {

using Codec = CodecConfig::Codec;
using Level = CodecConfig::Level;
using Profile = CodecConfig::Profile;

// These words reach the configuration through wordConfig, which passes the whole word to
// PackedVideoFormat instead of setting a size with withSize. The tests expect all three to act
// like a small, narrow frame.
constexpr uint32_t k500x100 = PackedVideoFormat::kSize500x100;
constexpr uint32_t k100x500 = PackedVideoFormat::kSize100x500;
constexpr uint32_t k1080x170 = PackedVideoFormat::kHeight170;

// Takes a raw code so that the tables can also hold 16 and 0xFFFFFFFF, for which the expected rate
// is 0.
FrameRate rate(uint32_t code)
{
    return static_cast<FrameRate>(code);
}

} // namespace

// Codes 10 to 15 are the 1001 variants: code 11 is 30000/1001, about 29.97, yet counts as 30 whole
// frames. The denominator stays 1000 for unsupported codes, so dividing the fraction out gives 0
// and not a division by zero.
TEST(CodecFrameRates, WholeRatesAndCapsFractions)
{
    const struct {
        uint32_t code;
        uint32_t fps;
        int numerator;
        int denominator;
    } cases[] = {
        {0, 24, 24000, 1000},   {1, 25, 25000, 1000},     {2, 30, 30000, 1000},    {3, 48, 48000, 1000},
        {4, 50, 50000, 1000},   {5, 60, 60000, 1000},     {6, 100, 100000, 1000},  {7, 120, 120000, 1000},
        {8, 200, 200000, 1000}, {9, 240, 240000, 1000},   {10, 24, 24000, 1001},   {11, 30, 30000, 1001},
        {12, 48, 48000, 1001},  {13, 60, 60000, 1001},    {14, 120, 120000, 1001}, {15, 240, 240000, 1001},
        {16, 0, 0, 1000},       {0xFFFFFFFF, 0, 0, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codecFramesPerSecond(rate(c.code)), c.fps) << c.code;
        const CapsFrameRate caps = capsFrameRate(rate(c.code));
        EXPECT_EQ(caps.numerator, c.numerator) << c.code;
        EXPECT_EQ(caps.denominator, c.denominator) << c.code;
    }
}

// The rows sit 8 pixels to either side of a step, so that a moved limit shows up. At low rates
// H.264 also looks at the width: 2040x1080 expects L4_1 and 2048x1080 expects L4_2. The next step
// is in the height, where 2048x2152 is still L4_2 and 2048x2160 is L5_1. A codec that is neither
// H.264 nor H.265 expects L5_1 even for a small frame.
TEST(CodecLevel, ByCodecRateGroupAndHeightBand)
{
    const struct {
        Codec codec;
        uint32_t rateCode;
        uint32_t width;
        uint32_t height;
        Level expected;
    } cases[] = {
        // H.264, low rates.
        {Codec::H264, 2, 1280, 720, Level::L4_1},
        {Codec::H264, 2, 1920, 1072, Level::L4_1},
        {Codec::H264, 2, 1920, 1080, Level::L4_1},
        {Codec::H264, 2, 2040, 1080, Level::L4_1},
        {Codec::H264, 2, 2048, 1080, Level::L4_2},
        {Codec::H264, 11, 2048, 2152, Level::L4_2},
        {Codec::H264, 2, 3840, 2160, Level::L5_1},
        {Codec::H264, 2, 2048, 2160, Level::L5_1},
        {Codec::H264, 16, 1920, 1080, Level::L4_1},
        // H.264, middle rates.
        {Codec::H264, 4, 1280, 720, Level::L4_1},
        {Codec::H264, 13, 1920, 1080, Level::L4_2},
        {Codec::H264, 5, 2048, 1080, Level::L4_2},
        {Codec::H264, 5, 3840, 2160, Level::L5_2},
        // H.264, high rates.
        {Codec::H264, 6, 1280, 720, Level::L4_2},
        {Codec::H264, 14, 1920, 1080, Level::L5_1},
        {Codec::H264, 9, 3840, 2160, Level::L5_2},
        // H.265.
        {Codec::H265, 1, 1280, 720, Level::L4},
        {Codec::H265, 1, 2048, 1080, Level::L4},
        {Codec::H265, 1, 3840, 2160, Level::L5},
        {Codec::H265, 12, 1280, 720, Level::L4},
        {Codec::H265, 4, 1920, 1080, Level::L4_1},
        {Codec::H265, 3, 4096, 2160, Level::L5_1},
        {Codec::H265, 7, 1280, 720, Level::L4_1},
        {Codec::H265, 15, 1920, 1080, Level::L5},
        {Codec::H265, 8, 3840, 2160, Level::L5_1},
        // Any other codec.
        {static_cast<Codec>(3), 2, 1920, 1080, Level::L5_1},
        {static_cast<Codec>(0), 6, 1280, 720, Level::L5_1},
    };
    for (const auto& c : cases) {
        // The buffer format is held at 19, so a row differs from the others only in codec, rate
        // and frame size.
        const PipelineConfig config = formatConfig(19, c.width, c.height, rate(c.rateCode));
        EXPECT_EQ(config.codecLevel(c.codec), c.expected)
            << static_cast<int>(c.codec) << " rate " << c.rateCode << " " << c.width << "x" << c.height;
    }
}

// The groups read off the array are codes 0-2, 10, 11 and 16 for L4, codes 3-5, 12 and 13 for
// L4_1, and codes 6-9, 14 and 15 for L5. A 1001 rate thus shares the group of its whole rate, and
// the unsupported code 16 counts as a low rate.
TEST(CodecLevel, EveryRateCodeFallsInOneGroup)
{
    // H.265 at 1080 lines gives a different level for each group.
    const Level expected[17] = {Level::L4,   Level::L4,   Level::L4, Level::L4_1, Level::L4_1, Level::L4_1,
                                Level::L5,   Level::L5,   Level::L5, Level::L5,   Level::L4,   Level::L4,
                                Level::L4_1, Level::L4_1, Level::L5, Level::L5,   Level::L4};
    // The bound equals the length of the array; a new rate code needs both changed together.
    for (uint32_t code = 0; code < 17; ++code)
        EXPECT_EQ(formatConfig(19, 1920, 1080, rate(code)).codecLevel(Codec::H265), expected[code]) << code;
}

TEST(CodecLevel, FixedSizeWordsAreInTheFirstBand)
{
    for (uint32_t word : {k500x100, k100x500, k1080x170}) {
        EXPECT_EQ(wordConfig(word, FrameRate::Fps30).codecLevel(Codec::H264), Level::L4_1) << std::hex << word;
        // This rate tells the first band from the next one: a 1920x1080 frame at code 13 expects
        // L4_2, while these words stay at L4_1. At 30 frames both bands would give L4_1 for H.264.
        EXPECT_EQ(wordConfig(word, FrameRate::Fps60).codecLevel(Codec::H264), Level::L4_1) << std::hex << word;
        EXPECT_EQ(wordConfig(word, FrameRate::Fps120).codecLevel(Codec::H264), Level::L4_2) << std::hex << word;
        EXPECT_EQ(wordConfig(word, FrameRate::Fps120).codecLevel(Codec::H265), Level::L4_1) << std::hex << word;
    }
}

// Formats 3 and 35 ignore the H.264 profile and always take a 4:2:2 name. Format 19 with H.264 is
// where the profile counts, with an unknown profile such as 7 becoming "high", and there a GOP of
// 1 adds no intra suffix. Formats outside the four known ones give plain "main" whatever the
// codec, profile or GOP.
TEST(CodecProfileName, ByFormatCodecProfileAndGop)
{
    const struct {
        uint8_t format;
        Codec codec;
        Profile profile;
        uint32_t gop;
        const char* expected;
    } cases[] = {
        {3, Codec::H264, Profile::Main, 60, "high-4:2:2"},
        {3, Codec::H264, Profile::Main, 1, "high-4:2:2-intra"},
        {3, Codec::H265, Profile::High, 60, "main-422"},
        {3, Codec::H265, Profile::High, 1, "main-422-intra"},
        {35, Codec::H264, Profile::Baseline, 60, "high-4:2:2"},
        {35, Codec::H264, Profile::High, 1, "high-4:2:2-intra"},
        {35, Codec::H265, Profile::High, 60, "main-422-10"},
        {35, Codec::H265, Profile::High, 1, "main-422-10-intra"},
        {19, Codec::H264, Profile::Baseline, 60, "baseline"},
        {19, Codec::H264, Profile::Main, 60, "main"},
        {19, Codec::H264, Profile::High, 60, "high"},
        {19, Codec::H264, static_cast<Profile>(7), 60, "high"},
        {19, Codec::H264, Profile::Main, 1, "main"},
        {19, Codec::H264, Profile::High, 1, "high"},
        {19, Codec::H265, Profile::High, 60, "main"},
        {19, Codec::H265, Profile::High, 1, "main-intra"},
        {51, Codec::H264, Profile::High, 60, "high-10"},
        {51, Codec::H264, Profile::High, 1, "high-10-intra"},
        {51, Codec::H265, Profile::High, 60, "main-10"},
        {51, Codec::H265, Profile::High, 1, "main-10-intra"},
        // Any codec but H.264 takes the H.265 names.
        {35, static_cast<Codec>(0), Profile::Main, 60, "main-422-10"},
        {51, static_cast<Codec>(9), Profile::Main, 1, "main-10-intra"},
        // Other formats.
        {0x0A, Codec::H264, Profile::High, 1, "main"},
        {0x0A, Codec::H265, Profile::High, 60, "main"},
        {0, Codec::H264, Profile::Baseline, 2, "main"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char* would compare addresses.
    // The format is printed through int because a uint8_t streams as a character.
    for (const auto& c : cases)
        EXPECT_STREQ(codecProfileName(c.format, c.codec, c.profile, c.gop), c.expected)
            << int(c.format) << " codec " << static_cast<int>(c.codec) << " gop " << c.gop;
}

// Codes 6-9, 14 and 15 need the buffer even at width 640. For the slower rates the width decides:
// codes 5 and 13 change between 1920 and 1928, whereas code 2 is still false at 2048 and true at
// 2056. Code 4 at 1928 is false, which shows that the tighter limit does not extend to 50 frames.
TEST(NeedsPrefetchBuffer, ByRateAndWidth)
{
    const struct {
        uint32_t rateCode;
        uint32_t width;
        bool expected;
    } cases[] = {
        {6, 640, true},    {7, 640, true},   {8, 640, true},    {9, 640, true},    {14, 640, true},  {15, 640, true},
        {2, 2048, false},  {2, 2056, true},  {10, 4096, true},  {5, 1920, false},  {5, 1928, true},  {13, 1928, true},
        {13, 1920, false}, {4, 1928, false}, {12, 2048, false}, {16, 1920, false}, {16, 3840, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatConfig(19, c.width, 1080, rate(c.rateCode)).needsPrefetchBuffer(1), c.expected)
            << c.rateCode << " " << c.width;
        // The GOP length does not enter the decision.
        EXPECT_EQ(formatConfig(19, c.width, 1080, rate(c.rateCode)).needsPrefetchBuffer(60), c.expected);
    }
    for (uint32_t word : {k500x100, k100x500, k1080x170}) {
        // The fast rate alone is enough here, while at 60 frames the result hangs on the width, so
        // the false below shows that these words count as no wider than 1920.
        EXPECT_TRUE(wordConfig(word, FrameRate::Fps100).needsPrefetchBuffer(1));
        EXPECT_FALSE(wordConfig(word, FrameRate::Fps60).needsPrefetchBuffer(1));
    }
}

// For presets 2, 3 and 5 the L5 figures are 2.7 times the L4 ones in each column, for example
// 67000 * 2.7 = 180900. L5_1 does not continue that step, and a higher level can mean less: preset
// 0 with format 3 falls from 250000 at L5 to 200000 at L5_1. A result of 0 means that the table
// has no entry.
TEST(PresetBitrate, H264ByPresetLevelAndFormat)
{
    const struct {
        uint32_t preset;
        Level level;
        uint32_t expected35;
        uint32_t expected3;
        uint32_t expectedOther;
    } cases[] = {
        {0, Level::L4, 200000, 150000, 50000},
        {1, Level::L4_1, 200000, 150000, 50000},
        {4, Level::L4_2, 200000, 150000, 50000},
        {6, Level::L4_1, 200000, 150000, 50000},
        {9, Level::L4, 200000, 150000, 50000},
        {0, Level::L5, 250000, 250000, 135000},
        {1, Level::L5, 250000, 250000, 135000},
        {0, Level::L5_1, 250000, 200000, 150000},
        {4, Level::L5_2, 250000, 200000, 150000},
        {2, Level::L4, 67000, 60000, 50000},
        {2, Level::L4_2, 67000, 60000, 50000},
        {2, Level::L5, 180900, 162000, 135000},
        {2, Level::L5_1, 200000, 160000, 120000},
        {3, Level::L4_1, 34000, 30000, 20000},
        {3, Level::L5, 91800, 81000, 54000},
        {3, Level::L5_2, 150000, 120000, 90000},
        {5, Level::L4_1, 17000, 15000, 10000},
        {5, Level::L5, 45900, 40500, 27000},
        {5, Level::L5_1, 75000, 60000, 45000},
        // Level 3.2 has no entry for these presets; other levels none at all.
        {0, Level::L3_2, 0, 0, 0},
        {2, Level::L3_2, 0, 0, 0},
        {5, Level::L3_2, 0, 0, 0},
        {1, Level::L3_1, 0, 0, 0},
        {1, Level::L6, 0, 0, 0},
        {1, static_cast<Level>(25), 0, 0, 0},
        // Presets without an entry.
        {10, Level::L4_1, 0, 0, 0},
        {0x7FFFFFFF, Level::L5_1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The order here must match the formats array below, since both are read with the same
        // index.
        const uint32_t expected[3] = {c.expected35, c.expected3, c.expectedOther};
        const uint8_t formats[3] = {35, 3, 19};
        for (int f = 0; f < 3; ++f) {
            const PipelineConfig config = formatConfig(formats[f], 1920, 1080);
            EXPECT_EQ(config.presetBitrate(Codec::H264, static_cast<QualityPreset>(c.preset), c.level, 2), expected[f])
                << "preset " << c.preset << " level " << levelName(c.level) << " format " << int(formats[f]);
        }
    }
    // "Other" formats include the 10-bit 4:2:0 one.
    EXPECT_EQ(formatConfig(51, 1920, 1080).presetBitrate(Codec::H264, QualityPreset::HQ, Level::L4_1, 2), 50000u);
}

// Unlike the other presets, 7 and 8 have an entry at L3_2 and give the same figure for formats 3,
// 19 and 35. The step lies between widths 1912 and 1920, and a wider 3840 frame gets no more than
// 1920 does. L5 again multiplies by 2.7: 8000 becomes 21600 and 12000 becomes 32400, but L5_1 and
// L5_2 return to the plain figures.
TEST(PresetBitrate, H264JvcFollowsTheWidth)
{
    const struct {
        uint32_t preset;
        Level level;
        uint32_t width;
        uint32_t expected;
    } cases[] = {
        {7, Level::L3_2, 1280, 8000},  {7, Level::L3_2, 1920, 12000}, {8, Level::L4, 1280, 8000},
        {8, Level::L4_2, 1920, 12000}, {7, Level::L4_1, 3840, 12000}, {7, Level::L5, 1280, 21600},
        {8, Level::L5, 1920, 32400},   {8, Level::L5_1, 1912, 8000},  {7, Level::L5_2, 1920, 12000},
        {7, Level::L3, 1920, 0},       {8, Level::L6, 1920, 0},
    };
    for (const auto& c : cases) {
        for (uint8_t format : {3, 19, 35}) {
            EXPECT_EQ(formatConfig(format, c.width, 1080)
                          .presetBitrate(Codec::H264, static_cast<QualityPreset>(c.preset), c.level, 30),
                      c.expected)
                << "preset " << c.preset << " level " << levelName(c.level) << " width " << c.width;
        }
    }
    // The fixed-size words count as narrow.
    for (uint32_t word : {k500x100, k100x500, k1080x170})
        EXPECT_EQ(wordConfig(word).presetBitrate(Codec::H264, QualityPreset::JvcIP, Level::L4_2, 15), 8000u);
}

// The four columns are the levels that the H.265 rows of the CodecLevel tests expect. Presets 7
// and 8 stay at 12000 in all of them, without the L5 increase that H.264 has.
TEST(PresetBitrate, H265BaseByPresetAndLevel)
{
    const struct {
        uint32_t preset;
        uint32_t level4;
        uint32_t level41;
        uint32_t level5;
        uint32_t level51;
    } cases[] = {
        {0, 60000, 75000, 250000, 300000},
        {4, 60000, 75000, 250000, 300000},
        {6, 60000, 75000, 250000, 300000},
        {9, 60000, 75000, 250000, 300000},
        {1, 40000, 60000, 150000, 250000},
        {2, 20000, 30000, 50000, 100000},
        {3, 10000, 15000, 25000, 50000},
        {5, 4400, 5000, 12500, 25000},
        {7, 12000, 12000, 12000, 12000},
        {8, 12000, 12000, 12000, 12000},
        {10, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const Level levels[4] = {Level::L4, Level::L4_1, Level::L5, Level::L5_1};
        const uint32_t expected[4] = {c.level4, c.level41, c.level5, c.level51};
        for (int l = 0; l < 4; ++l) {
            // Formats 35, 51 and others keep the base.
            for (uint8_t format : {35, 51, 0x0A}) {
                EXPECT_EQ(formatConfig(format, 1920, 1080)
                              .presetBitrate(Codec::H265, static_cast<QualityPreset>(c.preset), levels[l], 2),
                          expected[l])
                    << "preset " << c.preset << " level " << levelName(levels[l]) << " format " << int(format);
            }
        }
    }
    // L4_2 and L5_2 carry bitrates for H.264 but expect 0 here, so a level chosen for one codec
    // must not be reused for the other.
    for (Level level : {Level::L3_2, Level::L4_2, Level::L5_2, Level::L6})
        EXPECT_EQ(formatConfig(35, 1920, 1080).presetBitrate(Codec::H265, QualityPreset::HQ, level, 2), 0u)
            << levelName(level);
    // The width rule of these presets holds for H.265 too: 1280 gives 8000 where the 1920 rows
    // above give 12000.
    EXPECT_EQ(formatConfig(35, 1280, 720).presetBitrate(Codec::H265, QualityPreset::JvcIBBP, Level::L4, 30), 8000u);
}

// These rows are the base figures of the previous test after scaling. Format 3 takes four fifths:
// 300000 becomes 240000. Format 19 takes two thirds, rounded down: 4400 becomes 2933. With a GOP
// of 2 or more, format 19 results that would exceed 160000 come out as 160000, so 250000 gives
// 166666 at GOP 1 but 160000 at GOP 2 and 60.
TEST(PresetBitrate, H265ScaledByFormat)
{
    const struct {
        uint8_t format;
        uint32_t preset;
        Level level;
        uint32_t gop;
        uint32_t expected;
    } cases[] = {
        {3, 0, Level::L5_1, 2, 240000},  {3, 5, Level::L4, 2, 3520},      {3, 7, Level::L4, 30, 9600},
        {19, 0, Level::L5, 1, 166666},   {19, 0, Level::L5, 2, 160000},   {19, 0, Level::L5, 60, 160000},
        {19, 0, Level::L5_1, 1, 200000}, {19, 0, Level::L5_1, 8, 160000}, {19, 0, Level::L4, 1, 40000},
        {19, 2, Level::L4_1, 8, 20000},  {19, 5, Level::L4, 2, 2933},     {19, 8, Level::L4_1, 30, 8000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatConfig(c.format, 1920, 1080)
                      .presetBitrate(Codec::H265, static_cast<QualityPreset>(c.preset), c.level, c.gop),
                  c.expected)
            << "format " << int(c.format) << " preset " << c.preset << " level " << levelName(c.level) << " gop "
            << c.gop;
}

// An unknown codec gets no bitrate, although codecLevel still answers L5_1 for one and
// codecProfileName falls back to the H.265 names. Callers therefore cannot take a valid level as
// proof of a usable bitrate.
TEST(PresetBitrate, OtherCodecsHaveNone)
{
    for (uint32_t codec : {0u, 3u, 255u})
        EXPECT_EQ(
            formatConfig(35, 1920, 1080).presetBitrate(static_cast<Codec>(codec), QualityPreset::HQ, Level::L4_1, 2),
            0u);
}
