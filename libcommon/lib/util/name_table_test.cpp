/*
 * Checks the table lookup through one list of labelled cases.
 */
#include "util/name_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Two rows share 7 so that the scan's order shows: nameOf stops at the first match and
// "SevenAgain" is not reached.
const NamedValue<int32_t> kNames[] = {{-1, "Negative"}, {0, "Zero"}, {7, "Seven"}, {7, "SevenAgain"}};

TEST(NameTable, NamesEachRowAndFallsBackForValuesWithoutOne)
{
    struct Case {
        const char* label;
        int32_t value;
        const char* name;
    };
    const Case cases[] = {
        {"a negative value", -1, "Negative"},
        {"zero", 0, "Zero"},
        {"the first of two rows with one value", 7, "Seven"},
        {"a value no row holds", 3, "<unknown>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(nameOf(kNames, c.value, "<unknown>")), c.name) << c.label;
}

} // namespace
