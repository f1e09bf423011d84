/*
 * Converts values of the streaming library for use in OrvikCloud. The video conversion sends each
 * of six codes through its own reverse map and casts the result to the field's width, while the
 * printer picks a fixed name for a service type. Neither keeps state.
 */
#include "orvik/zarp_library_formats.h"

#include "orvik/video_format_maps.h"

namespace OrvikCloud {

void toStreamVideoFormat(StreamVideoFormat& format, const ZARP_video_format& received)
{
    format.frameRate = static_cast<uint32_t>(fromZarpFrameRate(static_cast<int>(received.frameRate)));
    format.resolution = static_cast<uint32_t>(fromZarpFrameSize(static_cast<int>(received.frameSize)));
    format.codec = static_cast<uint32_t>(fromZarpCodec(static_cast<int>(received.codec)));
    format.pixelDepth = static_cast<uint8_t>(fromZarpPixelDepth(static_cast<int>(received.bitDepth)));
    format.interlace = static_cast<uint8_t>(fromZarpScan(static_cast<int>(received.scan)));
    format.pixelPacking = static_cast<uint8_t>(fromZarpColourSpace(static_cast<int>(received.colourSpace)));
    // Copies the mapped rate, so it has to follow the first assignment: a received code 6 gives 13
    // in both fields.
    format.showFrameRate = format.frameRate;
}

std::ostream& operator<<(std::ostream& os, ZarpCloud::ORVIK_service_type type)
{
    if (!os)
        return os;
    switch (type) {
    case ZarpCloud::kServiceZARP:
        return os << "ZARPLive";
    case ZarpCloud::kServiceC2C:
        return os << "C2C";
    case ZarpCloud::kServiceRTMP:
        return os << "RTMP";
    case ZarpCloud::kServiceSRT:
        return os << "SRT";
    case ZarpCloud::kServiceNone:
        return os << "none";
    }
    // Reached by values outside the enumerators, such as 4 or -1.
    return os << "<unknown>";
}

} // namespace OrvikCloud
