/*
 * Packs a video format and a failure type into four words, translating codec, pixel format and
 * frame rate into the message's own codes on the way. Codes without a translation for codec or
 * pixel format become 0.
 */
#include "orvik/stream_video_format_report.h"

#include "common/video_format.h"
#include "orvik/cloud_codes.h"

namespace {

// The frame rate as numerator (bits 0-15) and denominator (bits 16-31).
uint32_t reportFrameRateWord(uint32_t frameRate)
{
    const OrvikCloud::FrameRateFraction rate = OrvikCloud::frameRateFraction(frameRate);
    // 29.97 frames a second, 30000/1001, becomes 30000 + 1001 * 65536.
    return rate.numerator | uint32_t{rate.denominator} << 16;
}

// This message numbers H.264 2 and H.265 1.
uint32_t reportCodecCode(uint32_t codec)
{
    switch (codec) {
    case 1:
        return 2;
    case 2:
        return 1;
    default:
        return 0;
    }
}

// 1 for 8-bit 4:2:2, 2 for 8-bit 4:2:0, 0 for anything else.
uint32_t reportPixelCode(uint8_t pixelDepth, uint8_t pixelPacking)
{
    if (pixelDepth != static_cast<uint8_t>(VideoDepth::Depth8))
        return 0;
    switch (static_cast<VideoPacking>(pixelPacking)) {
    case VideoPacking::Packing422:
        return 1;
    case VideoPacking::Packing420:
        return 2;
    default:
        return 0;
    }
}

} // namespace

std::array<uint32_t, 4> makeStreamVideoFormat(const StreamVideoFormat& format, uint32_t failureType)
{
    const VideoResolution resolution{format.resolution};
    // Only code 1 sets the bit; an unknown code such as 2 leaves it clear.
    const uint32_t interlaced = format.interlace == 1 ? 1 : 0;
    // Interlaced H.264 of width 1920 gives 1 + 2 * 256 + 1920 * 65536 as the third word.
    return {
        failureType,
        reportFrameRateWord(format.showFrameRate),
        interlaced | reportCodecCode(format.codec) << 8 | (resolution.width() & 0xFFFF) << 16,
        (resolution.height() & 0xFFFF) | reportPixelCode(format.pixelDepth, format.pixelPacking) << 16,
    };
}
