/*
 * Checks the checksum against known values, over split and empty input, and against the raw
 * register step.
 */
#include "util/crc32.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(Crc32, KnownValues)
{
    const struct {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {"", 0},
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crc32(0, c.text, strlen(c.text)), c.crc) << c.text;
}

TEST(Crc32, ContinuesAcrossParts)
{
    const char text[] = "123456789";
    // Splits 0 and 9 leave one part empty, which must not disturb the result.
    for (uint32_t split = 0; split <= 9; ++split) {
        const uint32_t first = crc32(0, text, split);
        EXPECT_EQ(crc32(first, text + split, 9 - split), 0xCBF43926u) << split;
    }
}

TEST(Crc32, EmptyBufferKeepsCrc)
{
    EXPECT_EQ(crc32(0x12345678u, "", 0), 0x12345678u);
}

TEST(Crc32, UpdateIsTheRawRegisterStep)
{
    // Starting from all ones and complementing the result by hand does what crc32 does when
    // started from 0.
    EXPECT_EQ(~crc32Update(0xFFFFFFFFu, "123456789", 9), 0xCBF43926u);
}
