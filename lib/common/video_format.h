#pragma once

#include <cstdint>
#include <ostream>

// The co-processor's description of a video format, and the text forms that
// log lines and configuration dumps print.
//
// Buffer-format byte: bits 0-2 VideoMode; bits 3-4 BayerOrder for Bayer,
// VideoPacking otherwise; bits 5-6 VideoDepth. So 3 is YCbCr 4:2:2 8BPP,
// 19 YCbCr 4:2:0 8BPP and 35 YCbCr 4:2:2 10BPP.

enum class VideoMode : uint8_t {
    RGB = 1,
    ARGB = 2,
    YCbCr = 3,
    YOnly = 4,
    CbCrOnly = 5,
    Bayer = 6,
};

enum class VideoPacking : uint8_t {
    Packing422 = 0,
    Packing444 = 1,
    Packing420 = 2,
    Packed = 3,
};

enum class BayerOrder : uint8_t {
    RGGB = 0,
    GRBG = 1,
    GBRG = 2,
    BGGR = 3,
};

enum class VideoDepth : uint8_t {
    Depth8 = 0,
    Depth10 = 1,
    Depth12 = 2,
};

enum class VideoInterlacing : uint8_t {
    NoInterlacing = 0,
    Interlaced = 1,
};

// Frame-rate codes 0-15; 10-15 are the 1000/1001 rates.
enum class FrameRate : uint32_t {
    Fps24 = 0,
    Fps25 = 1,
    Fps30 = 2,
    Fps48 = 3,
    Fps50 = 4,
    Fps60 = 5,
    Fps100 = 6,
    Fps120 = 7,
    Fps200 = 8,
    Fps240 = 9,
    Fps23_976 = 10,
    Fps29_97 = 11,
    Fps47_952 = 12,
    Fps59_94 = 13,
    Fps119_88 = 14,
    Fps239_76 = 15,
};

// The FrameRate that a whole number of frames per second falls in: a rate
// one below a whole rate is its 1000/1001 form (29 is 29.97), others take
// the highest rate not above them (below 24 is 23.976, 240 and above 240).
FrameRate frameRateFromFps(uint32_t fps);

// A packed frame size of 19 bits: width / 8 in bits 0-9, height / 8 in bits
// 10-18.
struct VideoResolution {
    uint32_t code = 0;

    uint32_t width() const { return (code & 0x3FF) * 8; }
    uint32_t height() const { return ((code >> 10) & 0x1FF) * 8; }
};

// The fields of a buffer-format byte.
inline VideoMode videoModeOf(uint8_t bufferFormat)
{
    return static_cast<VideoMode>(bufferFormat & 0x7);
}
inline uint8_t packingBitsOf(uint8_t bufferFormat)
{
    return (bufferFormat >> 3) & 0x3;
}
inline VideoDepth videoDepthOf(uint8_t bufferFormat)
{
    return static_cast<VideoDepth>((bufferFormat >> 5) & 0x3);
}

// Each prints the value's name, "unknown" for a value without one.
std::ostream& operator<<(std::ostream& os, VideoMode mode);
std::ostream& operator<<(std::ostream& os, VideoPacking packing);
std::ostream& operator<<(std::ostream& os, BayerOrder order);
std::ostream& operator<<(std::ostream& os, VideoDepth depth);
std::ostream& operator<<(std::ostream& os, VideoInterlacing interlacing);
// Codes 0-9 as whole numbers, 10-15 with two decimals (29.97), others 0.
std::ostream& operator<<(std::ostream& os, FrameRate rate);
// "<width>x<height>".
std::ostream& operator<<(std::ostream& os, VideoResolution resolution);

// "0x23 mode=YCbCr packing=4:2:2 depth=10BPP".
std::ostream& printVideoFormatByte(std::ostream& os, uint8_t bufferFormat);
