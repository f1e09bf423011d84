#include "gst_pipeline/ip_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// n addresses glued without commas where each boundary can be split two ways:
// the input that makes a backtracking matcher take exponential time.
std::string ambiguousList(size_t count, const std::string& tail)
{
    std::string list;
    for (size_t i = 0; i < count; ++i)
        list += "1.1.1.11";
    return list + tail;
}

// A comma-separated list of exactly the given length.
std::string listOfLength(size_t length)
{
    std::string list;
    while (list.size() + 8 <= length)
        list += "1.2.3.4,";
    list += std::string(length - list.size(), '9');
    return list;
}

} // namespace

TEST(IsValidIpList, MatchesAddressLists)
{
    const struct {
        std::string list;
        bool valid;
    } cases[] = {
        {"10.0.0.1,10.0.0.2:5960", true},
        {"1.2.3.4,", true},
        {"1.2.3.4", true},
        {"999.999.999.999:99999", true},
        {"1.2.3.4:1,5.6.7.8:65535,", true},
        {"1.1.1.11.1.1.1", true},
        {"", false},
        {"host", false},
        {"1.2.3", false},
        {"1.2.3.4:", false},
        {"1.2.3.4:123456", false},
        {"1234.1.1.1", false},
        {",1.2.3.4", false},
        {"1.2.3.4,,", false},
        {"1.2.3.4 ", false},
        {"1.2.3.4;5.6.7.8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidIpList(c.list), c.valid) << c.list;
}

TEST(IsValidIpList, LongTextsAreBounded)
{
    const std::string atLimit = listOfLength(kMaxIpListLength);
    ASSERT_EQ(atLimit.size(), kMaxIpListLength);
    EXPECT_TRUE(IsValidIpList(atLimit));
    EXPECT_FALSE(IsValidIpList(listOfLength(kMaxIpListLength + 1)));
    EXPECT_FALSE(IsValidIpList(std::string(1 << 20, '1')));
}

TEST(IsValidIpList, AmbiguousListsTakeLinearTime)
{
    // 127 boundaries: a backtracking matcher would not finish.
    EXPECT_FALSE(IsValidIpList(ambiguousList(127, "x")));
    EXPECT_TRUE(IsValidIpList(ambiguousList(127, "")));
}
