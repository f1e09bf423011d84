#include "common/video_format.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

template <typename T>
std::string text(T value)
{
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
        std::string printed;
        std::string expected;
    };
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
    const char* const expected[] = {"24",  "25",    "30",    "48",    "50",    "60",     "100",    "120", "200",
                                    "240", "23.98", "29.97", "47.95", "59.94", "119.88", "239.76", "0",   "0"};
    for (uint32_t code = 0; code < std::size(expected); ++code)
        EXPECT_EQ(text(static_cast<FrameRate>(code)), expected[code]) << "code " << code;
    EXPECT_EQ(text(static_cast<FrameRate>(0xFFFFFFFFu)), "0");
}

TEST(VideoFormatNames, PrintersLeaveTheStreamFormatAlone)
{
    std::ostringstream os;
    os << FrameRate::Fps29_97 << ' ' << 1.5 << ' ';
    printVideoFormatByte(os, 0xFF);
    os << ' ' << 255;
    EXPECT_EQ(os.str(), "29.97 1.5 0xff mode=unknown packing=packed depth=unknown 255");
}

TEST(VideoFormatNames, FormatByte)
{
    struct Case {
        uint8_t byte;
        const char* expected;
    };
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

TEST(VideoFormat, FrameRateCodesOfWholeRates)
{
    const std::pair<int, uint32_t> rows[] = {{23, 10}, {24, 0},  {28, 1},   {29, 11}, {46, 2},  {47, 12},
                                             {49, 3},  {58, 4},  {59, 13},  {99, 5},  {118, 6}, {119, 14},
                                             {199, 7}, {238, 8}, {239, 15}, {240, 9}, {1000, 9}};
    for (const auto& row : rows)
        EXPECT_EQ(frameRateFromFps(row.first), row.second) << row.first;
}

} // namespace
