/*
 * Checks the default values of a video format and the exact text its printer produces, including
 * codes that have no name. It also checks how the printer treats the stream it is given:
 * formatting flags must survive, and a failed stream must receive nothing.
 */
#include "orvik/stream_video_format.h"

#include <gtest/gtest.h>

#include <sstream>

#include "orvik/testing/stream_video_format_record.h"
#include "orvik/video_format_maps.h"

using Testing::streamVideoFormat;

namespace {

std::string print(const StreamVideoFormat& format)
{
    std::ostringstream os;
    os << format;
    return os.str();
}

} // namespace

TEST(StreamVideoFormat, Defaults)
{
    const StreamVideoFormat format;
    // Code 2 is 30 frames a second, whereas 0 would be a real rate too, 24. Likewise packing 2 is
    // 4:2:0 and 0 is 4:2:2, so these defaults cannot be left to zero initialisation.
    EXPECT_EQ(format.frameRate, 2u);
    EXPECT_EQ(format.resolution, 0u);
    EXPECT_EQ(format.codec, 0u);
    EXPECT_EQ(format.pixelDepth, 0);
    EXPECT_EQ(format.interlace, 0);
    EXPECT_EQ(format.pixelPacking, 2);
    EXPECT_EQ(format.showFrameRate, 2u);
}

TEST(StreamVideoFormat, Printer)
{
    // The builder's arguments run frame rate, resolution, codec, depth, interlace, packing, show
    // rate. The fourth row uses codes without a name, which must still print a complete line with
    // 0 or an unknown text.
    const struct {
        StreamVideoFormat format;
        const char* text;
    } cases[] = {
        {StreamVideoFormat(),
         "{ Res:0x0 FrameRate:30 Codec:<unknown> PixelDepth:8BPP Interlaced:NoInterlacing PixelPacking:4:2:0"
         " ShowFrameRate:30}"},
        {streamVideoFormat(13, 138480, 1, 1, 1, 0, 11),
         "{ Res:1920x1080 FrameRate:59.94 Codec:h.264 PixelDepth:10BPP Interlaced:Interlaced PixelPacking:4:2:2"
         " ShowFrameRate:29.97}"},
        {streamVideoFormat(10, 68728, 2, 2, 0, 1, 8),
         "{ Res:960x536 FrameRate:23.98 Codec:h.265 PixelDepth:12BPP Interlaced:NoInterlacing PixelPacking:4:4:4"
         " ShowFrameRate:200}"},
        {streamVideoFormat(16, OrvikCloud::fromZarpFrameSize(7), 3, 4, 2, 4, 255),
         "{ Res:0x0 FrameRate:0 Codec:<unknown> PixelDepth:unknown Interlaced:unknown PixelPacking:unknown"
         " ShowFrameRate:0}"},
        {streamVideoFormat(12, 276960, 1, 0, 0, 3, 14),
         "{ Res:3840x2160 FrameRate:47.95 Codec:h.264 PixelDepth:8BPP Interlaced:NoInterlacing PixelPacking:packed"
         " ShowFrameRate:119.88}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(print(c.format), c.text);
}

TEST(StreamVideoFormat, PrinterKeepsTheStreamsFormatAndRespectsFailure)
{
    std::ostringstream os;
    // With these flags 1920 would print as 0x780 if the printer did not switch to decimal.
    os << std::hex << std::showbase;
    const std::ios_base::fmtflags flags = os.flags();
    os << streamVideoFormat(2, 138480, 1, 0, 0, 2, 2);
    EXPECT_EQ(os.str(),
              "{ Res:1920x1080 FrameRate:30 Codec:h.264 PixelDepth:8BPP Interlaced:NoInterlacing PixelPacking:4:2:0"
              " ShowFrameRate:30}");
    EXPECT_EQ(os.flags(), flags);

    std::ostringstream failed;
    failed.setstate(std::ios_base::failbit);
    failed << StreamVideoFormat();
    EXPECT_EQ(failed.str(), "");
}
