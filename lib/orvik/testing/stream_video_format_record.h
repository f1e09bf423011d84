#pragma once

#include <cstdint>

#include "orvik/stream_video_format.h"

namespace Testing {

// A StreamVideoFormat with every field given, in the record's field order.
inline StreamVideoFormat streamVideoFormat(uint32_t frameRate, uint32_t resolution, uint32_t codec, uint8_t depth,
                                           uint8_t interlace, uint8_t packing, uint32_t showFrameRate)
{
    StreamVideoFormat format;
    format.frameRate = frameRate;
    format.resolution = resolution;
    format.codec = codec;
    format.pixelDepth = depth;
    format.interlace = interlace;
    format.pixelPacking = packing;
    format.showFrameRate = showFrameRate;
    return format;
}

} // namespace Testing
