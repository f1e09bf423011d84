// MAC address texts both ways, and the errors that name what went wrong.
#include "network/mac.h"

#include <cstring>
#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace {

TEST(MacTest, ParsesAndPrints)
{
    // Upper and lower case digits are mixed on purpose; printing gives lower case only.
    const char* text = "00:1A:2b:3C:4d:5E";
    const uint64_t mac = Mac::parse(text, strlen(text));
    EXPECT_EQ(0x001A2B3C4D5Eull, mac);
    EXPECT_EQ("00:1a:2b:3c:4d:5e", Mac::toString(mac));
    // Single-digit fields are accepted without a leading zero.
    EXPECT_EQ(0x000102030405ull, Mac::parse("0:1:2:3:4:5", 11));
}

TEST(MacTest, MalformedTextsGiveZeroAndSayWhy)
{
    struct Row {
        std::string text;
        std::string logged;
    };
    // A newline right after EUI48 pins that no reason follows: 100 is hexadecimal for 256, one
    // more than a byte holds, and the empty text has no digits. In the third row the minus comes
    // after a number, where only a colon or the end may stand.
    const Row rows[] = {
        {"00:11:22:33:44", "Failed to parse 00:11:22:33:44 as EUI48 not enough values"},
        {"00:11:22:33:44:55:66", "Failed to parse 00:11:22:33:44:55:66 as EUI48 residue 66"},
        {"00-11-22-33-44-55", "Failed to parse 00-11-22-33-44-55 as EUI48 at -"},
        {"100:11:22:33:44:55", "Failed to parse 100:11:22:33:44:55 as EUI48\n"},
        {"", "Failed to parse  as EUI48\n"},
        {"00:11:22:33:44:55\n", "Failed to parse 00:11:22:33:44:55\n as EUI48 at \n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Starts at 1 so that the 0 checked below must come from parse.
        uint64_t mac = 1;
        const std::string log = Testing::captureLog([&] { mac = Mac::parse(row.text.data(), row.text.size()); });
        EXPECT_EQ(0u, mac);
        EXPECT_NE(std::string::npos, log.find(row.logged)) << log;
    }
}

} // namespace
