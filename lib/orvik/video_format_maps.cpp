/*
 * Translates format codes by linear search through small constant tables, one per property. Both
 * directions read the same table, forward() matching the co-processor side and reverse() the ZARP
 * side, so a pair added once works both ways. The public functions only choose the table, the mask
 * and the fallback. Codes must stay unique on each side of a table, since the first match wins.
 */
#include "orvik/video_format_maps.h"

#include <array>
#include <cstddef>

namespace OrvikCloud {
namespace {

struct CodePair {
    uint32_t coprocessor;
    int zarp;
};

// Each map is listed in ascending order of the co-processor code, the order
// in which the reverse lookup walks it.
constexpr std::array<CodePair, 10> kFrameRates{{
    {0, 1}, // 24
    {1, 2}, // 25
    {2, 4}, // 30
    {3, 9}, // 48
    {4, 5}, // 50
    {5, 7}, // 60
    {10, 0}, // 23.976
    {11, 3}, // 29.97
    {12, 8}, // 47.95
    {13, 6}, // 59.94
}};
constexpr std::array<CodePair, 4> kFrameSizes{{
    {68728, 0}, // 960 x 540
    {92320, 1}, // 1280 x 720
    {138480, 2}, // 1920 x 1080
    {276960, 3}, // 3840 x 2160
}};
constexpr std::array<CodePair, 2> kCodecs{{{1, 0}, {2, 1}}};
constexpr std::array<CodePair, 2> kPixelDepths{{{0, 0}, {1, 1}}};
// ZARP scan 1 has no co-processor code.
constexpr std::array<CodePair, 2> kScans{{{0, 0}, {1, 2}}};
// Packed (3) has no ZARP code.
constexpr std::array<CodePair, 3> kColourSpaces{{{0, 1}, {1, 2}, {2, 0}}};

// Lies outside the ZARP codes in the tables, which end at 9.
constexpr int kNoZarpCode = 255;

// A negative argument arrives here as a huge unsigned value, so -1 becomes 4294967295 and matches
// nothing.
template <size_t N>
int forward(const std::array<CodePair, N>& map, uint32_t code)
{
    for (const CodePair& pair : map) {
        if (pair.coprocessor == code)
            return pair.zarp;
    }
    return kNoZarpCode;
}

template <size_t N>
int reverse(const std::array<CodePair, N>& map, int zarpCode, int fallback)
{
    for (const CodePair& pair : map) {
        if (pair.zarp == zarpCode)
            return static_cast<int>(pair.coprocessor);
    }
    return fallback;
}

} // namespace

int toZarpFrameRate(int frameRate)
{
    return forward(kFrameRates, static_cast<uint32_t>(frameRate));
}
int toZarpFrameSize(unsigned frameSize)
{
    return forward(kFrameSizes, frameSize);
}
int toZarpCodec(int codec)
{
    return forward(kCodecs, static_cast<uint32_t>(codec));
}
int toZarpPixelDepth(unsigned pixelDepth)
{
    return forward(kPixelDepths, pixelDepth & 0xFF);
}
int toZarpScan(unsigned interlacing)
{
    return forward(kScans, interlacing & 0xFF);
}
int toZarpColourSpace(unsigned packing)
{
    return forward(kColourSpaces, packing & 0xFF);
}

// The fallback cannot be 0 as for frame sizes and codecs, because 0 is the code for 24 fps.
int fromZarpFrameRate(int zarpFrameRate)
{
    return reverse(kFrameRates, zarpFrameRate, 255);
}
int fromZarpFrameSize(int zarpFrameSize)
{
    return reverse(kFrameSizes, zarpFrameSize, 0);
}
int fromZarpCodec(int zarpCodec)
{
    return reverse(kCodecs, zarpCodec, 0);
}
int fromZarpPixelDepth(int zarpPixelDepth)
{
    return reverse(kPixelDepths, zarpPixelDepth, 4);
}
// ZARP scan 1 takes the fallback 2, which toZarpScan() in turn maps to 255.
int fromZarpScan(int zarpScan)
{
    return reverse(kScans, zarpScan, 2);
}
// The fallback 4 stays clear of 3, the packed code.
int fromZarpColourSpace(int zarpColourSpace)
{
    return reverse(kColourSpaces, zarpColourSpace, 4);
}

} // namespace OrvikCloud
