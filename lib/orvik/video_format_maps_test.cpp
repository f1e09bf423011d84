/*
 * Checks the format maps against a second, independently listed set of pairs. maps() describes
 * each property with its two functions, its pairs and some codes that have no partner; the first
 * test walks these descriptions in both directions, and the second covers how arguments wider than
 * a byte are treated. A pair added to the implementation needs adding here too, and its codes must
 * then leave the unmapped lists.
 */
#include "orvik/video_format_maps.h"

#include <gtest/gtest.h>

#include <functional>

using namespace OrvikCloud;

namespace {

struct Pair {
    int coprocessor;
    int zarp;
};

// The functions are held as int to int, so that maps with signed and unsigned parameters fit one
// type; the lambdas in maps() do the casts.
struct Map {
    const char* name;
    std::function<int(int)> forward;
    std::function<int(int)> reverse;
    // Listed by ascending ZARP code, unlike the tables under test, which follow the co-processor
    // code.
    std::vector<Pair> pairs;
    // Codes without a partner on each side, and the reverse fallback.
    std::vector<int> unmappedCoprocessor;
    std::vector<int> unmappedZarp;
    int reverseFallback;
};

// The unmapped codes include near misses and gaps: 68727 is one below a valid frame size, and 6 to
// 9 fall between frame rates 5 and 10.
std::vector<Map> maps()
{
    return {
        {"frame rate",
         [](int c) { return toZarpFrameRate(c); },
         [](int z) { return fromZarpFrameRate(z); },
         {{10, 0}, {0, 1}, {1, 2}, {11, 3}, {2, 4}, {4, 5}, {13, 6}, {5, 7}, {12, 8}, {3, 9}},
         {6, 7, 8, 9, 14, 15, 16, -1},
         {10, 11, 255, -1},
         255},
        {"frame size",
         [](int c) { return toZarpFrameSize(static_cast<unsigned>(c)); },
         [](int z) { return fromZarpFrameSize(z); },
         {{68728, 0}, {92320, 1}, {138480, 2}, {276960, 3}},
         {138496, 0, 68727, 276961},
         {4, 7, -1},
         0},
        {"codec",
         [](int c) { return toZarpCodec(c); },
         [](int z) { return fromZarpCodec(z); },
         {{1, 0}, {2, 1}},
         {0, 3, -1},
         {2, -1},
         0},
        {"pixel depth",
         [](int c) { return toZarpPixelDepth(static_cast<unsigned>(c)); },
         [](int z) { return fromZarpPixelDepth(z); },
         {{0, 0}, {1, 1}},
         {2, 3, 255},
         {2, 4},
         4},
        {"scan",
         [](int c) { return toZarpScan(static_cast<unsigned>(c)); },
         [](int z) { return fromZarpScan(z); },
         {{0, 0}, {1, 2}},
         {2, 255},
         {1, 3},
         2},
        {"colour space",
         [](int c) { return toZarpColourSpace(static_cast<unsigned>(c)); },
         [](int z) { return fromZarpColourSpace(z); },
         {{2, 0}, {0, 1}, {1, 2}},
         {3, 4, 255},
         {3, 255},
         4},
    };
}

} // namespace

// EXPECT_EQ does not stop the test, so one run reports every wrong code, each with its map's name.
// The forward fallback is 255 for all maps, while the reverse one comes from the description.
TEST(VideoFormatMaps, BothDirectionsAndDefaults)
{
    for (const Map& map : maps()) {
        for (const Pair& pair : map.pairs) {
            EXPECT_EQ(map.forward(pair.coprocessor), pair.zarp) << map.name << " " << pair.coprocessor;
            EXPECT_EQ(map.reverse(pair.zarp), pair.coprocessor) << map.name << " " << pair.zarp;
        }
        for (int code : map.unmappedCoprocessor)
            EXPECT_EQ(map.forward(code), 255) << map.name << " " << code;
        for (int code : map.unmappedZarp)
            EXPECT_EQ(map.reverse(code), map.reverseFallback) << map.name << " " << code;
    }
}

TEST(VideoFormatMaps, EightBitMapsLookAtTheLowByte)
{
    EXPECT_EQ(toZarpPixelDepth(257), 1);
    EXPECT_EQ(toZarpPixelDepth(256), 0);
    EXPECT_EQ(toZarpScan(0x101), 2);
    // 0x302 keeps only 2, which maps to 0; 0x303 below keeps 3, which has no partner.
    EXPECT_EQ(toZarpColourSpace(0x302), 0);
    EXPECT_EQ(toZarpColourSpace(0x303), 255);
    // The wide maps do not.
    EXPECT_EQ(toZarpCodec(257), 255);
    // With a mask, 258 would shrink to 2 and give 4, and the 257 above would shrink to 1 and give
    // 0.
    EXPECT_EQ(toZarpFrameRate(256 + 2), 255);
}
