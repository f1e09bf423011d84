/*
 * Checks both directions of the id conversion, the refusals with their log lines, and the packed
 * hyphen table. The same word values are used with and without the standard hyphen places, which
 * shows that parsing depends on the digits alone.
 */
#include "common/cloud_id.h"

#include <gtest/gtest.h>

#include <array>

#include "util/testing/log_capture.h"

namespace {

using Words = std::array<uint32_t, 4>;

TEST(CloudId, WordsToTextAndBack)
{
    const Words words = {0x01234567, 0x89abcdef, 0, 0xffffffff};
    const std::string text = CloudUpload::cloudIdToString(words.data(), 4);
    EXPECT_EQ(text, "01234567-89ab-cdef-0000-0000ffffffff");
    Words parsed{};
    EXPECT_EQ(CloudUpload::parseCloudId(text, parsed.data(), 4), STATUS_OK);
    EXPECT_EQ(parsed, words);
    // Eight groups of four digits, unlike the form that formatting produces, still join to the
    // same 32 digits.
    EXPECT_EQ(CloudUpload::parseCloudId("0123-4567-89ab-cdef-0000-0000-ffff-ffff", parsed.data(), 4), STATUS_OK);
    EXPECT_EQ(parsed, words);
}

TEST(CloudId, TextOfUnusualWordCounts)
{
    const Words zero{};
    EXPECT_EQ(CloudUpload::cloudIdToString(zero.data(), 4), "");
    // Three words make 24 digits and 27 characters with hyphens, so position 23 still fits; with
    // two words it does not.
    const Words three = {1, 2, 3, 0};
    EXPECT_EQ(CloudUpload::cloudIdToString(three.data(), 3), "00000001-0000-0002-0000-0003");
    const std::string log = Testing::captureLog([&] { EXPECT_EQ(CloudUpload::cloudIdToString(three.data(), 2), ""); });
    EXPECT_NE(log.find("Invalid hyphen position: 23"), std::string::npos) << log;
}

TEST(CloudId, RefusedTextsWriteNothing)
{
    struct Case {
        const char* label;
        const char* text;
        const char* log;
    };
    // The log fragments tell the two refusals apart: the length check runs first and logs the text
    // without its hyphens, the character check logs the text as given.
    const Case cases[] = {
        {"empty text", "", "Invalid id \n"},
        {"upper case", "01234567-89AB-CDEF-0000-0000FFFFFFFF", "Invalid characters in 01234567-89AB"},
        {"31 digits", "01234567-89ab-cdef-0000-0000fffffff", "Invalid id 0123456789abcdef00000000fffffff"},
        {"31 digits without hyphens", "0123456789abcdef00000000fffffff", "Invalid id "},
        {"not hexadecimal", "g1234567-89ab-cdef-0000-0000ffffffff", "Invalid characters in "},
    };
    for (const Case& c : cases) {
        // Preset to a value other than zero, so that even a partial write or a clearing shows.
        Words words = {7, 7, 7, 7};
        const std::string log = Testing::captureLog([&] {
            EXPECT_EQ(CloudUpload::parseCloudId(c.text, words.data(), 4), STATUS_INVALID_PARAMETER) << c.label;
        });
        EXPECT_EQ(words, (Words{7, 7, 7, 7})) << c.label;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.label << ": " << log;
    }
}

TEST(CloudId, HyphenPositionsWord)
{
    uint32_t word = 0;
    CloudUpload::cloudIdHyphenPositions(word);
    EXPECT_EQ(word, 0x17120D08u);
}

} // namespace
