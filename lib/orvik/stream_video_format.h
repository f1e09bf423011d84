#pragma once

#include <cstdint>
#include <ostream>

// A video format in the co-processor's codes, as the peer IPC carries it
// between nubrix's cloud gateway and the pipelines.
struct StreamVideoFormat {
    // FrameRate code.
    uint32_t frameRate = 2;
    // Frame-size code: width / 8 in bits 0-9, height / 8 in bits 10-18.
    uint32_t resolution = 0;
    // CodecConfig::Codec: 1 H.264, 2 H.265, 0 none.
    uint32_t codec = 0;
    // VideoDepth.
    uint8_t pixelDepth = 0;
    // VideoInterlacing.
    uint8_t interlace = 0;
    // VideoPacking; 4:2:0 by default.
    uint8_t pixelPacking = 2;
    // FrameRate code of the show.
    uint32_t showFrameRate = 2;
};

// "{ Res:1920x1080 FrameRate:30 Codec:h.264 PixelDepth:8BPP
// Interlaced:NoInterlacing PixelPacking:4:2:0 ShowFrameRate:30}" on one line.
std::ostream& operator<<(std::ostream& os, const StreamVideoFormat& format);
