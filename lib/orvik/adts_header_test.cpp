/*
 * Compares whole headers byte for byte with fixed rows, then tries inputs that must be refused and
 * the mapping from rate codes to Hz.
 */
#include "orvik/adts_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(AdtsHeader, FieldsFollowRateChannelsAndLength)
{
    struct Row {
        const char* label;
        unsigned rate, channels;
        size_t payload;
        std::vector<uint8_t> header;
    };
    const Row rows[] = {
        {"48 kHz stereo, empty", 48000, 2, 0, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}},
        {"48 kHz stereo, 371 bytes", 48000, 2, 371, {0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}},
        {"44.1 kHz mono", 44100, 1, 200, {0xFF, 0xF1, 0x50, 0x40, 0x19, 0xFF, 0xFC}},
        {"largest frame", 48000, 1, 0x1FFF - 7, {0xFF, 0xF1, 0x4C, 0x43, 0xFF, 0xFF, 0xFC}},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> header(kAdtsHeaderSize);
        // A refusal ends the test here, since the bytes compared next would be meaningless.
        ASSERT_TRUE(writeAdtsHeader(header.data(), row.rate, row.channels, row.payload)) << row.label;
        EXPECT_EQ(header, row.header) << row.label;
    }
    uint8_t header[kAdtsHeaderSize] = {};
    EXPECT_FALSE(writeAdtsHeader(header, 47000, 2, 10));
    EXPECT_FALSE(writeAdtsHeader(header, 48000, 0, 10));
    // The seven header bytes push this past 13 bits, while the "largest frame" row just fits.
    EXPECT_FALSE(writeAdtsHeader(header, 48000, 2, 0x1FFF));
    // A written header would start with 0xFF, so the zero shows that the refused calls left the
    // buffer alone.
    EXPECT_EQ(header[0], 0);
    EXPECT_EQ(sampleRateHz(a_hz48000), 48000u);
    EXPECT_EQ(sampleRateHz(a_hz44100), 44100u);
    EXPECT_EQ(sampleRateHz(a_other_au_sample_rate), 0u);
}

} // namespace
