/*
 * Answers encoder questions from constant tables: frame rate, profile name, level, prefetch buffer
 * and preset bitrate. Frame rate and picture size select a level; a level passed in by the caller
 * then selects the bitrate, together with preset, buffer format and, for some presets, frame
 * width. H.264 and H.265 have separate tables and separate rules for adjusting the values. Nothing
 * here keeps state, and a bitrate or frame rate without an entry comes back as 0.
 */
#include "gst_pipeline/codec_tables.h"

#include <algorithm>
#include <array>

#include "gst_pipeline/pipeline_config.h"

namespace {

using Level = CodecConfig::Level;
using Codec = CodecConfig::Codec;

struct FrameRateRow {
    // The rate rounded to whole frames: 30000/1001 is stored as 30, the same as 30000/1000.
    uint32_t fps;
    int capsNumerator;
    int capsDenominator;
};

// By FrameRate code.
constexpr std::array<FrameRateRow, 16> kFrameRates{{
    {24, 24000, 1000},
    {25, 25000, 1000},
    {30, 30000, 1000},
    {48, 48000, 1000},
    {50, 50000, 1000},
    {60, 60000, 1000},
    {100, 100000, 1000},
    {120, 120000, 1000},
    {200, 200000, 1000},
    {240, 240000, 1000},
    {24, 24000, 1001},
    {30, 30000, 1001},
    {48, 48000, 1001},
    {60, 60000, 1001},
    {120, 120000, 1001},
    {240, 240000, 1001},
}};

// The code is the array index, so the row order must not change. Codes from 16 up give null, and
// so would a negative one, which the unsigned cast makes large.
const FrameRateRow* frameRateRow(FrameRate rate)
{
    const auto code = static_cast<uint32_t>(rate);
    return code < kFrameRates.size() ? &kFrameRates[code] : nullptr;
}

// Frame-rate groups of the level table: up to 30, 48 to 60, 100 to 240
// frames per second. Unsupported codes count as low.
enum RateGroup { kLowRate, kMiddleRate, kHighRate };

// The result is used directly as the first index of the level tables, so the enumerators and the
// table rows must keep the same order.
RateGroup rateGroup(FrameRate rate)
{
    switch (rate) {
    case FrameRate::Fps48:
    case FrameRate::Fps50:
    case FrameRate::Fps60:
    case FrameRate::Fps47_952:
    case FrameRate::Fps59_94:
        return kMiddleRate;
    case FrameRate::Fps100:
    case FrameRate::Fps120:
    case FrameRate::Fps200:
    case FrameRate::Fps240:
    case FrameRate::Fps119_88:
    case FrameRate::Fps239_76:
        return kHighRate;
    default:
        return kLowRate;
    }
}

// Height bands of the level table: below 1080, 1080-2159, 2160 and above.
int heightBand(uint32_t height)
{
    // A height of 1440 gives 1 and 2160 gives 2. The result indexes three-column tables and must
    // stay within 0 to 2.
    return height < 1080 ? 0 : height < 2160 ? 1 : 2;
}

// [rate group][height band]
constexpr Level kH264Levels[3][3] = {
    {Level::L4_1, Level::L4_1, Level::L5_1},
    {Level::L4_1, Level::L4_2, Level::L5_2},
    {Level::L4_2, Level::L5_1, Level::L5_2},
};
// Holds only levels 4, 4.1, 5 and 5.1, the ones h265BaseBitrate has columns for. Another level
// placed here would make the preset bitrates 0.
constexpr Level kH265Levels[3][3] = {
    {Level::L4, Level::L4, Level::L5},
    {Level::L4, Level::L4_1, Level::L5_1},
    {Level::L4_1, Level::L5, Level::L5_1},
};

// The bitrate of the JVC presets, and the base of every preset the tables
// leave to the frame width.
uint32_t widthRuleBitrate(uint32_t width)
{
    return width < 1920 ? 8000 : 12000;
}

// H.264 preset bitrates by buffer format: 10-bit 4:2:2 (35), 8-bit 4:2:2
// (3), anything else.
using FormatColumns = std::array<uint32_t, 3>;

// The returned index must match the order of the values in each FormatColumns initialiser. Formats
// 19 and 51 both land in the last column.
size_t formatColumn(uint8_t bufferFormat)
{
    switch (bufferFormat) {
    case 35:
        return 0;
    case 3:
        return 1;
    default:
        return 2;
    }
}

struct H264PresetRow {
    FormatColumns level4; // levels 4, 4.1, 4.2
    FormatColumns level5; // level 5: the level 4 value x 2.7, at most 250000
    FormatColumns level51; // levels 5.1, 5.2
};

// Presets 0, 1, 4, 6, 9; 2 (MQ); 3 (LQ); 5 (CLQ).
constexpr H264PresetRow kH264Full{{200000, 150000, 50000}, {250000, 250000, 135000}, {250000, 200000, 150000}};
// The level 5 values are stored, not computed: 67000 x 2.7 = 180900. A change to the level 4
// values therefore has to be carried over by hand.
constexpr H264PresetRow kH264MQ{{67000, 60000, 50000}, {180900, 162000, 135000}, {200000, 160000, 120000}};
constexpr H264PresetRow kH264LQ{{34000, 30000, 20000}, {91800, 81000, 54000}, {150000, 120000, 90000}};
constexpr H264PresetRow kH264CLQ{{17000, 15000, 10000}, {45900, 40500, 27000}, {75000, 60000, 45000}};

// Looks up row by preset, group by level and column by format: preset 2 at level 5.1 with format
// 35 gives 200000. Presets 7 and 8 have no row and use the frame width instead.
uint32_t h264PresetBitrate(uint32_t preset, Level level, uint8_t bufferFormat, uint32_t width)
{
    const bool jvc = preset == 7 || preset == 8;
    const H264PresetRow* row = nullptr;
    switch (preset) {
    case 0:
    case 1:
    case 4:
    case 6:
    case 9:
        row = &kH264Full;
        break;
    case 2:
        row = &kH264MQ;
        break;
    case 3:
        row = &kH264LQ;
        break;
    case 5:
        row = &kH264CLQ;
        break;
    default:
        // Presets 7 and 8 pass with a null row, so each use of the row below must first test jvc.
        if (!jvc)
            return 0;
    }
    const size_t column = formatColumn(bufferFormat);
    switch (level) {
    case Level::L3_2:
        return jvc ? widthRuleBitrate(width) : 0;
    case Level::L4:
    case Level::L4_1:
    case Level::L4_2:
        return jvc ? widthRuleBitrate(width) : row->level4[column];
    case Level::L5:
        // At level 5 the width rule is raised by 2.7 as well: a width of 1920 gives 12000 * 27 /
        // 10 = 32400.
        return jvc ? widthRuleBitrate(width) * 27 / 10 : row->level5[column];
    case Level::L5_1:
    case Level::L5_2:
        return jvc ? widthRuleBitrate(width) : row->level51[column];
    default:
        return 0;
    }
}

// H.265 base bitrates at levels 4, 4.1, 5 and 5.1.
using H265PresetRow = std::array<uint32_t, 4>;
constexpr H265PresetRow kH265Full{60000, 75000, 250000, 300000};
// Preset 1 has its own row here, whereas in H.264 it shares the full row with preset 0.
constexpr H265PresetRow kH265HQ{40000, 60000, 150000, 250000};
constexpr H265PresetRow kH265MQ{20000, 30000, 50000, 100000};
constexpr H265PresetRow kH265LQ{10000, 15000, 25000, 50000};
constexpr H265PresetRow kH265CLQ{4400, 5000, 12500, 25000};

// The level is checked before the preset, so a level without a column, such as 5.2, gives 0 even
// for the width-based presets 7 and 8.
uint32_t h265BaseBitrate(uint32_t preset, Level level, uint32_t width)
{
    size_t column;
    switch (level) {
    case Level::L4:
        column = 0;
        break;
    case Level::L4_1:
        column = 1;
        break;
    case Level::L5:
        column = 2;
        break;
    case Level::L5_1:
        column = 3;
        break;
    default:
        return 0;
    }
    switch (preset) {
    case 0:
    case 4:
    case 6:
    case 9:
        return kH265Full[column];
    case 1:
        return kH265HQ[column];
    case 2:
        return kH265MQ[column];
    case 3:
        return kH265LQ[column];
    case 5:
        return kH265CLQ[column];
    case 7:
    case 8:
        // The column is ignored: unlike H.264, level 5 brings no 2.7 factor.
        return widthRuleBitrate(width);
    default:
        return 0;
    }
}

uint32_t h265PresetBitrate(uint32_t preset, Level level, uint8_t bufferFormat, uint32_t width, uint32_t gopLength)
{
    const uint32_t base = h265BaseBitrate(preset, level, width);
    switch (bufferFormat) {
    case 3:
        // Multiplies before dividing to keep integer precision: 75000 becomes 60000.
        return base * 8 / 10;
    case 19: {
        const uint32_t scaled = base * 10 / 15;
        // Two thirds of the base, capped only when the GOP is longer than one frame: 300000
        // becomes 200000, then 160000. With a GOP length of 0 or 1 it stays 200000.
        return gopLength >= 2 ? std::min<uint32_t>(scaled, 160000) : scaled;
    }
    default:
        return base;
    }
}

} // namespace

uint32_t codecFramesPerSecond(FrameRate rate)
{
    const FrameRateRow* row = frameRateRow(rate);
    return row ? row->fps : 0;
}

CapsFrameRate capsFrameRate(FrameRate rate)
{
    const FrameRateRow* row = frameRateRow(rate);
    // An unknown rate becomes 0/1000, which keeps the denominator non-zero.
    return row ? CapsFrameRate{row->capsNumerator, row->capsDenominator} : CapsFrameRate{0, 1000};
}

// A GOP length of 1 means intra frames only and selects the "-intra" names. Any codec other than
// H.264 gets the H.265 names. The results are string literals, never null and not to be freed.
const char* codecProfileName(uint8_t bufferFormat, CodecConfig::Codec codec, CodecConfig::Profile profile,
                             uint32_t gopLength)
{
    const bool intra = gopLength == 1;
    const bool h264 = codec == Codec::H264;
    switch (bufferFormat) {
    case 3:
        if (h264)
            return intra ? "high-4:2:2-intra" : "high-4:2:2";
        return intra ? "main-422-intra" : "main-422";
    case 35:
        if (h264)
            return intra ? "high-4:2:2-intra" : "high-4:2:2";
        return intra ? "main-422-10-intra" : "main-422-10";
    case 19:
        if (h264) {
            // The one place where the requested profile counts; the GOP length has no effect on
            // these H.264 names.
            switch (profile) {
            case CodecConfig::Profile::Baseline:
                return "baseline";
            case CodecConfig::Profile::Main:
                return "main";
            default:
                return "high";
            }
        }
        return intra ? "main-intra" : "main";
    case 51:
        if (h264)
            return intra ? "high-10-intra" : "high-10";
        return intra ? "main-10-intra" : "main-10";
    default:
        return "main";
    }
}

CodecConfig::Level PipelineConfig::codecLevel(CodecConfig::Codec codec) const
{
    const RateGroup group = rateGroup(mFrameRate);
    const int band = heightBand(mVideoFormat.height());
    switch (codec) {
    case Codec::H264:
        // The table looks only at height, so wide pictures in the middle band are raised here:
        // 2560x1440 at 30 frames gets 4.2 instead of 4.1, while 1920x1080 keeps 4.1.
        if (group == kLowRate && band == 1 && mVideoFormat.width() >= 2048)
            return Level::L4_2;
        return kH264Levels[group][band];
    case Codec::H265:
        return kH265Levels[group][band];
    }
    return Level::L5_1;
}

bool PipelineConfig::needsPrefetchBuffer(uint32_t /*gopLength*/) const
{
    const uint32_t width = mVideoFormat.width();
    if (rateGroup(mFrameRate) == kHighRate || width > 2048)
        return true;
    // Decides only for widths from 1921 to 2048, as wider pictures have already returned. At 2048
    // wide, 60 frames per second gives true and 50 gives false.
    return (mFrameRate == FrameRate::Fps60 || mFrameRate == FrameRate::Fps59_94) && width > 1920;
}

// The level is taken as given and not checked against the picture size. The GOP length affects
// H.265 only, through the cap for format 19.
uint32_t PipelineConfig::presetBitrate(CodecConfig::Codec codec, QualityPreset quality, CodecConfig::Level level,
                                       uint32_t gopLength) const
{
    // The tables also know preset 9, which has no name.
    const auto preset = static_cast<uint32_t>(quality);
    const uint8_t format = mVideoFormat.bufferFormat();
    const uint32_t width = mVideoFormat.width();
    switch (codec) {
    case Codec::H264:
        return h264PresetBitrate(preset, level, format, width);
    case Codec::H265:
        return h265PresetBitrate(preset, level, format, width, gopLength);
    }
    return 0;
}
