/*
 * Checks statusName against a table of numbers and names. The numbers are written out instead of
 * using the constants, so a changed constant value fails here too; the last rows are values
 * without a name.
 */
#include "util/status.h"

#include <gtest/gtest.h>
#include <string>

TEST(StatusName, NamesEveryConstantAndNothingElse)
{
    const struct {
        StatusT status;
        const char* name;
    } cases[] = {
        {0, "STATUS_OK"},
        {2, "STATUS_NOT_FOUND"},
        {12, "STATUS_NOT_ENOUGH_SPACE"},
        {16, "STATUS_NOT_AVAILABLE"},
        {22, "STATUS_INVALID_PARAMETER"},
        {34, "STATUS_OUT_OF_RANGE"},
        {38, "STATUS_NOT_IMPLEMENTED"},
        {52, "STATUS_FAILED"},
        {75, "STATUS_OVERFLOW"},
        {95, "STATUS_INVALID_OPERATION"},
        {107, "STATUS_DISCONNECTED"},
        {108, "STATUS_EXIT"},
        {110, "STATUS_TIMEOUT"},
        {114, "STATUS_NOTHING_TO_DO"},
        {115, "STATUS_NOT_READY"},
        {1, "<unknown>"},
        {11, "<unknown>"},
        {13, "<unknown>"},
        {0xFFFFFFFFu, "<unknown>"},
    };
    // The std::string makes the comparison one of characters, not of pointers.
    for (const auto& c : cases)
        EXPECT_EQ(std::string(statusName(c.status)), c.name) << c.status;
}
