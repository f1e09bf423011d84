/*
 * Pins the code maps to literal values, so that a changed table entry or range check shows up as a
 * failure. The tests call the free functions directly and need no fixture or shared state. Besides
 * the valid values they probe the neighbours just outside each range, where the fallback has to
 * appear.
 */
#include "orvik/cloud_codes.h"

#include <gtest/gtest.h>

namespace OrvikCloud {
namespace {

TEST(FrameRateCodeTest, RequestedFractionsPickTheCodeOfTheirWholeQuotient)
{
    struct Row {
        const char* label;
        uint32_t numerator;
        uint32_t denominator;
        uint32_t code;
    };
    // Rows sit on both sides of the steps between rates. A quotient between two rates takes the
    // lower one: 28 gives code 1 (25) and 58 gives code 4 (50). One below a whole rate can be a
    // fractional rate of its own, as 119 gives code 14 (119.88). Below 24 the result is code 10,
    // even for 1, and above 240 it stays at code 9.
    const Row rows[] = {
        {"23.976", 24000, 1001, 10},
        {"24", 24, 1, 0},
        {"25", 25000, 1000, 1},
        {"28", 28, 1, 1},
        {"29.97", 30000, 1001, 11},
        {"30", 30, 1, 2},
        {"46", 46, 1, 2},
        {"47.95", 48000, 1001, 12},
        {"48", 48, 1, 3},
        {"49", 49, 1, 3},
        {"50", 50, 1, 4},
        {"58", 58, 1, 4},
        {"59.94", 60000, 1001, 13},
        {"60", 60, 1, 5},
        {"99", 99, 1, 5},
        {"100", 100, 1, 6},
        {"119", 119, 1, 14},
        {"120", 120, 1, 7},
        {"200", 200, 1, 8},
        {"239", 239, 1, 15},
        {"240", 240, 1, 9},
        {"250", 250, 1, 9},
        {"1", 1, 1, 10},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.code, frameRateCodeOf(row.numerator, row.denominator)) << row.label;
}

TEST(FrameRateCodeTest, CodesGoOutAsSixteenBitFractions)
{
    EXPECT_EQ(24000, frameRateFraction(10).numerator);
    EXPECT_EQ(1001, frameRateFraction(10).denominator);
    EXPECT_EQ(11988, frameRateFraction(14).numerator);
    EXPECT_EQ(100, frameRateFraction(14).denominator);
    // 16 is the first code past the table and must give the 0/1000 fallback.
    EXPECT_EQ(0, frameRateFraction(16).numerator);
    EXPECT_EQ(1000, frameRateFraction(16).denominator);
}

TEST(InputResolutionTest, OnlyTheSixInputSizesHaveACode)
{
    // 540 / 8 is 67.5 and the shift keeps 67, so the word is 120 + 67 * 1024 = 68728.
    EXPECT_EQ(68728u, inputResolutionCode(960, 540));
    EXPECT_EQ(92320u, inputResolutionCode(1280, 720));
    EXPECT_EQ(138480u, inputResolutionCode(1920, 1080));
    EXPECT_EQ(138496u, inputResolutionCode(2048, 1080));
    EXPECT_EQ(276960u, inputResolutionCode(3840, 2160));
    EXPECT_EQ(276992u, inputResolutionCode(4096, 2160));
    // Sizes whose word would read as an accepted one are refused too.
    EXPECT_EQ(0u, inputResolutionCode(1921, 1080));
    // 1087 >> 3 is 135, the same as for 1080, so only the exact comparison tells them apart.
    EXPECT_EQ(0u, inputResolutionCode(1920, 1087));
    EXPECT_EQ(0u, inputResolutionCode(1920, 1088));
    EXPECT_EQ(0u, inputResolutionCode(0, 0));
}

TEST(CloudCodesTest, ConnectionDestinationDirectModeAndEnvironment)
{
    EXPECT_EQ(0u, connectionCode(0));
    EXPECT_EQ(0u, connectionCode(1));
    EXPECT_EQ(1u, connectionCode(2));
    EXPECT_EQ(2u, connectionCode(3));
    // 4 is the first unknown state; it takes the logged default branch.
    EXPECT_EQ(0u, connectionCode(4));

    // SRT is announced as RTMP; ZARP live as 4.
    const uint32_t byType[] = {0, 1, 2, 4, 2, 0};
    for (int32_t type = 0; type < 6; ++type)
        EXPECT_EQ(byType[type], coproDestinationCode(type)) << type;
    EXPECT_EQ(0u, coproDestinationCode(-1));
    // Indexed by code; the first and last entries are the out-of-range neighbours 0 and 5, while
    // code 3 is in range but has no type.
    const int32_t byCode[] = {0, 1, 2, 0, 3, 0};
    for (uint32_t code = 0; code < 6; ++code)
        EXPECT_EQ(byCode[code], destinationTypeOfCode(code)) << code;
    const int32_t byService[] = {3, 1, 2, 4};
    for (uint32_t service = 0; service < 4; ++service)
        EXPECT_EQ(byService[service], destinationTypeOfService(service)) << service;
    EXPECT_EQ(0, destinationTypeOfService(255));

    EXPECT_EQ(0, directModeCode(false, false));
    EXPECT_EQ(1, directModeCode(true, false));
    EXPECT_EQ(2, directModeCode(false, true));
    EXPECT_EQ(1, directModeCode(true, true));

    EXPECT_EQ(0u, environmentCode(0));
    EXPECT_EQ(1u, environmentCode(1));
    EXPECT_EQ(2u, environmentCode(2));
    EXPECT_EQ(0u, environmentCode(7));
}

TEST(PairingKeyTest, TheFirstFragmentInSearchOrderNamesTheKind)
{
    EXPECT_EQ(0, pairingKeyKind("vx_qsat_prod"));
    EXPECT_EQ(1, pairingKeyKind("vx_qdid_prod"));
    EXPECT_EQ(2, pairingKeyKind("vx_qsc_prod"));
    // qsc stands first in the key, yet the result is 0: the order of the search decides, not the
    // position in the text.
    EXPECT_EQ(0, pairingKeyKind("qsc_qsat")) << "qsat is looked for first";
    EXPECT_EQ(-1, pairingKeyKind("vx_token"));
    EXPECT_EQ(-1, pairingKeyKind(""));
}

} // namespace
} // namespace OrvikCloud
