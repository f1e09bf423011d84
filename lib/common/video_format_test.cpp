/*
 * Pins the printed form of the format codes and the mapping from whole frame rates to codes.
 * Values are rendered through a string stream and compared with tables of literals, which include
 * codes without a name. One test sends several prints to the same stream, because formatting left
 * behind shows only in what is printed next.
 */
#include "common/video_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

namespace {

template <typename T>
std::string text(T value)
{
    // A new stream per value keeps one value's formatting from reaching the next.
    std::ostringstream os;
    os << value;
    return os.str();
}

std::string formatByte(uint8_t byte)
{
    std::ostringstream os;
    printVideoFormatByte(os, byte);
    return os.str();
}

TEST(VideoFormatNames, EveryEnumerationByValue)
{
    struct Case {
        // Held as text, because the values have different types and could not share one field.
        std::string printed;
        std::string expected;
    };
    // VideoResolution{138480} is 135 * 1024 + 240: the low ten bits give 240 * 8 = 1920, the rest
    // 135 * 8 = 1080. 0x7FFFF sets all 19 bits, which makes 1023 * 8 by 511 * 8.
    const Case cases[] = {
        {text(static_cast<VideoMode>(0)), "unknown"},
        {text(VideoMode::RGB), "RGB"},
        {text(VideoMode::ARGB), "ARGB"},
        {text(VideoMode::YCbCr), "YCbCr"},
        {text(VideoMode::YOnly), "YOnly"},
        {text(VideoMode::CbCrOnly), "CbCrOnly"},
        {text(VideoMode::Bayer), "Bayer"},
        {text(static_cast<VideoMode>(7)), "unknown"},
        {text(VideoPacking::Packing422), "4:2:2"},
        {text(VideoPacking::Packing444), "4:4:4"},
        {text(VideoPacking::Packing420), "4:2:0"},
        {text(VideoPacking::Packed), "packed"},
        {text(static_cast<VideoPacking>(4)), "unknown"},
        {text(BayerOrder::RGGB), "RGGB"},
        {text(BayerOrder::GRBG), "GRBG"},
        {text(BayerOrder::GBRG), "GBRG"},
        {text(BayerOrder::BGGR), "BGGR"},
        {text(static_cast<BayerOrder>(4)), "unknown"},
        {text(VideoDepth::Depth8), "8BPP"},
        {text(VideoDepth::Depth10), "10BPP"},
        {text(VideoDepth::Depth12), "12BPP"},
        {text(static_cast<VideoDepth>(3)), "unknown"},
        // Only the low 8 bits of a wider code count.
        {text(static_cast<VideoDepth>(0x101u)), "10BPP"},
        {text(VideoInterlacing::NoInterlacing), "NoInterlacing"},
        {text(VideoInterlacing::Interlaced), "Interlaced"},
        {text(static_cast<VideoInterlacing>(2)), "unknown"},
        {text(VideoResolution{138480}), "1920x1080"},
        {text(VideoResolution{0}), "0x0"},
        {text(VideoResolution{0x7FFFF}), "8184x4088"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.printed, c.expected);
}

TEST(VideoFormatNames, FrameRates)
{
    // The index is the code: 0 to 9 are whole rates, 10 to 15 print two decimals, so 23.976 reads
    // 23.98, and 16 and 17 lie past the last code.
    const char* const expected[] = {"24",  "25",    "30",    "48",    "50",    "60",     "100",    "120", "200",
                                    "240", "23.98", "29.97", "47.95", "59.94", "119.88", "239.76", "0",   "0"};
    for (uint32_t code = 0; code < std::size(expected); ++code)
        EXPECT_EQ(text(static_cast<FrameRate>(code)), expected[code]) << "code " << code;
    // The largest code must not wrap round into either table.
    EXPECT_EQ(text(static_cast<FrameRate>(0xFFFFFFFFu)), "0");
}

TEST(VideoFormatNames, PrintersLeaveTheStreamFormatAlone)
{
    std::ostringstream os;
    os << FrameRate::Fps29_97 << ' ' << 1.5 << ' ';
    // 0xFF holds mode 7 and depth 3, which have no name, and packing 3, which has one.
    printVideoFormatByte(os, 0xFF);
    os << ' ' << 255;
    // 1.5 would read 1.50 and 255 would read ff if the fixed or hex format stayed on.
    EXPECT_EQ(os.str(), "29.97 1.5 0xff mode=unknown packing=packed depth=unknown 255");
}

TEST(VideoFormatNames, FormatByte)
{
    struct Case {
        uint8_t byte;
        const char* expected;
    };
    // In 51 (0x33) the low three bits are 3, bits 3-4 are 2 and bits 5-6 are 1: YCbCr, 4:2:0,
    // 10BPP.
    const Case cases[] = {
        {35, "0x23 mode=YCbCr packing=4:2:2 depth=10BPP"},
        {19, "0x13 mode=YCbCr packing=4:2:0 depth=8BPP"},
        {3, "0x3 mode=YCbCr packing=4:2:2 depth=8BPP"},
        {51, "0x33 mode=YCbCr packing=4:2:0 depth=10BPP"},
        // Bayer: bits 3-4 are the colour order.
        {6 | (3 << 3), "0x1e mode=Bayer packing=BGGR depth=8BPP"},
        {6 | (1 << 3) | (2 << 5), "0x4e mode=Bayer packing=GRBG depth=12BPP"},
        {1 | (3 << 3), "0x19 mode=RGB packing=packed depth=8BPP"},
        {0, "0x0 mode=unknown packing=4:2:2 depth=8BPP"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatByte(c.byte), c.expected);
}

TEST(VideoFormat, FrameRatesOfWholeRatesAtEachBandsEdges)
{
    struct Band {
        // Both ends belong to the band, and each band starts one above the end of the one before,
        // so together they cover the whole uint32_t range.
        uint32_t lowest, highest;
        FrameRate rate;
    };
    // clang-format off
    const Band bands[] = {
        {0, 23, FrameRate::Fps23_976},    {24, 24, FrameRate::Fps24},       {25, 28, FrameRate::Fps25},
        {29, 29, FrameRate::Fps29_97},    {30, 46, FrameRate::Fps30},       {47, 47, FrameRate::Fps47_952},
        {48, 49, FrameRate::Fps48},       {50, 58, FrameRate::Fps50},       {59, 59, FrameRate::Fps59_94},
        {60, 99, FrameRate::Fps60},       {100, 118, FrameRate::Fps100},    {119, 119, FrameRate::Fps119_88},
        {120, 199, FrameRate::Fps120},    {200, 238, FrameRate::Fps200},    {239, 239, FrameRate::Fps239_76},
        {240, UINT32_MAX, FrameRate::Fps240},
    };
    // clang-format on
    for (const Band& band : bands) {
        EXPECT_EQ(frameRateFromFps(band.lowest), band.rate) << band.lowest;
        EXPECT_EQ(frameRateFromFps(band.highest), band.rate) << band.highest;
    }
}

} // namespace
