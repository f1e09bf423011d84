/*
 * Checks the four report words against tables of formats, first whole messages and then the frame
 * rate word alone for a range of rate codes. Expected words are written as sums of their fields,
 * the upper half multiplied by 65536, so a wrong field can be found by eye.
 */
#include "orvik/stream_video_format_report.h"

#include <gtest/gtest.h>

#include "orvik/testing/stream_video_format_record.h"

namespace {

// The fields the report reads; the record's own frame rate does not count.
StreamVideoFormat format(uint8_t interlace, uint32_t codec, uint32_t resolution, uint8_t depth, uint8_t packing,
                         uint32_t showFrameRate)
{
    // The record builder wants frame rate, resolution and codec first, so the arguments change
    // places here.
    return Testing::streamVideoFormat(2, resolution, codec, depth, interlace, packing, showFrameRate);
}

} // namespace

TEST(MakeStreamVideoFormat, Words)
{
    // Resolution codes are width / 8 plus height / 8 * 1024: 138480 is 240 + 135 * 1024 for
    // 1920x1080, 92320 is 160 + 90 * 1024 for 1280x720, and 68728 is 120 + 67 * 1024 for 960x536.
    const struct {
        const char* name;
        StreamVideoFormat format;
        uint32_t failure;
        std::array<uint32_t, 4> expected;
    } cases[] = {
        {"1080i59.94 H.264 8-bit 4:2:2",
         format(1, 1, 138480, 0, 0, 13),
         5,
         {5, 60000 + 1001 * 65536u, 1 + 2 * 256 + 1920 * 65536u, 1080 + 1 * 65536u}},
        {"2160p50 H.265 8-bit 4:2:0",
         format(0, 2, 276960, 0, 2, 4),
         1,
         {1, 50000 + 1000 * 65536u, 1 * 256 + 3840 * 65536u, 2160 + 2 * 65536u}},
        {"10-bit has no pixel code",
         format(0, 1, 92320, 1, 0, 2),
         2,
         {2, 30000 + 1000 * 65536u, 2 * 256 + 1280 * 65536u, 720}},
        {"4:4:4 has no pixel code",
         format(0, 1, 92320, 0, 1, 2),
         2,
         {2, 30000 + 1000 * 65536u, 2 * 256 + 1280 * 65536u, 720}},
        {"packed has no pixel code",
         format(0, 1, 92320, 0, 3, 2),
         2,
         {2, 30000 + 1000 * 65536u, 2 * 256 + 1280 * 65536u, 720}},
        {"no codec, odd interlace",
         format(2, 0, 68728, 0, 2, 0),
         0,
         {0, 24000 + 1000 * 65536u, 960 * 65536u, 536 + 2 * 65536u}},
        {"unknown codec", format(0, 3, 0, 0, 0, 1), 7, {7, 25000 + 1000 * 65536u, 0, 1 * 65536u}},
        {"resolution bits above 18 ignored",
         format(0, 1, 0xFFF80000 | 138480, 0, 0, 2),
         0,
         {0, 30000 + 1000 * 65536u, 2 * 256 + 1920 * 65536u, 1080 + 65536u}},
        {"default record", StreamVideoFormat(), 3, {3, 30000 + 1000 * 65536u, 0, 2 * 65536u}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeStreamVideoFormat(c.format, c.failure), c.expected) << c.name;
}

TEST(MakeStreamVideoFormat, FrameRateWordOfTheShowRate)
{
    // Rates of 100 and more are stated over 100, as 120000 would not fit the 16-bit numerator:
    // code 7 is 12000/100. Codes 16 and 0xFFFFFFFF stand for unknown rates, which give numerator 0
    // with the denominator still 1000.
    const struct {
        uint32_t code;
        uint32_t numerator;
        uint32_t denominator;
    } cases[] = {
        {0, 24000, 1000},  {1, 25000, 1000},  {2, 30000, 1000},      {3, 48000, 1000},  {4, 50000, 1000},
        {5, 60000, 1000},  {6, 10000, 100},   {7, 12000, 100},       {8, 20000, 100},   {9, 24000, 100},
        {10, 24000, 1001}, {11, 30000, 1001}, {12, 48000, 1001},     {13, 60000, 1001}, {14, 11988, 100},
        {15, 23976, 100},  {16, 0, 1000},     {0xFFFFFFFF, 0, 1000},
    };
    for (const auto& c : cases) {
        StreamVideoFormat record;
        record.showFrameRate = c.code;
        // Only the show's rate counts.
        record.frameRate = 5;
        // Word 1 holds the rate. The record's own rate is fixed at code 5, so reading the wrong
        // field would fail every row but that of code 5.
        EXPECT_EQ(makeStreamVideoFormat(record, 0)[1], c.numerator | c.denominator << 16) << c.code;
    }
}
