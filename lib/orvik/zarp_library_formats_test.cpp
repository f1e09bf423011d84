/*
 * Checks the service type names and the converted video format codes row by row against literal
 * expected values, each failure labelled with its row.
 */
#include "orvik/zarp_library_formats.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(ZarpLibraryFormats, ServiceTypePrinter)
{
    const struct {
        int32_t value;
        const char* text;
    } cases[] = {{0, "ZARPLive"}, {1, "C2C"},       {2, "RTMP"},      {3, "SRT"},
                 {255, "none"},   {4, "<unknown>"}, {-1, "<unknown>"}};
    for (const auto& c : cases) {
        std::ostringstream os;
        // The 10 printed after the name must come out as "a", which shows that the printer returns
        // the same stream and leaves its hex setting alone.
        os << std::hex;
        // The operator is called by its full name because lookup by argument searches ZarpCloud,
        // not OrvikCloud.
        OrvikCloud::operator<<(os, static_cast<ZarpCloud::ORVIK_service_type>(c.value)) << 10;
        EXPECT_EQ(os.str(), std::string(c.text) + "a") << c.value;
    }
    std::ostringstream failed;
    failed.setstate(std::ios::failbit);
    OrvikCloud::operator<<(failed, ZarpCloud::kServiceZARP);
    EXPECT_EQ(failed.str(), "");
}

// The last row covers the fallbacks: frame rate 10 gives 255, frame size 7 gives 0 and colour
// space 3 gives 4. The show frame rate has no column of its own, since it must equal the frame
// rate.
TEST(ZarpLibraryFormats, ToStreamVideoFormat)
{
    const struct {
        const char* label;
        ZARP_video_format received; // codec, colour space, bit depth, frame rate, frame size, scan
        uint32_t frameRate, resolution, codec;
        uint8_t depth, interlace, packing;
    } cases[] = {
        {"1080p59.94 h264 4:2:0 8 bit", {0, 0, 0, 6, 2, 0}, 13, 138480, 1, 0, 0, 2},
        {"2160i25 hevc 4:2:2 10 bit", {1, 1, 1, 2, 3, 2}, 1, 276960, 2, 1, 1, 0},
        {"540p23.976 4:4:4", {0, 2, 0, 0, 0, 0}, 10, 68728, 1, 0, 0, 1},
        {"unknown codes", {255, 3, 255, 10, 7, 1}, 255, 0, 0, 4, 2, 4},
    };
    for (const auto& c : cases) {
        StreamVideoFormat format;
        OrvikCloud::toStreamVideoFormat(format, c.received);
        EXPECT_EQ(format.frameRate, c.frameRate) << c.label;
        EXPECT_EQ(format.showFrameRate, c.frameRate) << c.label;
        EXPECT_EQ(format.resolution, c.resolution) << c.label;
        EXPECT_EQ(format.codec, c.codec) << c.label;
        EXPECT_EQ(format.pixelDepth, c.depth) << c.label;
        EXPECT_EQ(format.interlace, c.interlace) << c.label;
        EXPECT_EQ(format.pixelPacking, c.packing) << c.label;
    }
}
