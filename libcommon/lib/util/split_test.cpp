/*
 * Runs split over a table of texts and delimiters, chiefly the edge cases that decide how many
 * pieces come out: delimiters at the ends or side by side, an empty text and an empty delimiter.
 */
#include "util/split.h"

#include <gtest/gtest.h>

namespace {

TEST(Split, PiecesBetweenDelimiters)
{
    struct Case {
        const char* label;
        const char* text;
        const char* delimiter;
        std::vector<std::string> pieces;
    };
    // In "key--value--" the delimiter is found at 3 and 10, so the last search starts at 12, the
    // end.
    const Case cases[] = {
        {"trailing delimiter gives an empty last piece", "a,b,", ",", {"a", "b", ""}},
        {"empty delimiter keeps the whole text", "abc", "", {"abc"}},
        {"empty text is one empty piece", "", ",", {""}},
        {"no delimiter in the text", "abc", ":", {"abc"}},
        {"adjacent delimiters give empty pieces", ":a::b", ":", {"", "a", "", "b"}},
        {"delimiter of several characters", "key--value--", "--", {"key", "value", ""}},
        {"metadata line",
         "cloudId:01234567-89ab-cdef-0000-0000ffffffff",
         ":",
         {"cloudId", "01234567-89ab-cdef-0000-0000ffffffff"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split(c.text, c.delimiter), c.pieces) << c.label;
}

} // namespace
