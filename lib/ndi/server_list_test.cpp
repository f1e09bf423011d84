// The discovery-server list check against the pattern it stands for.
#include "ndi/server_list.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>

namespace {

TEST(ServerListTest, ListsOfAddressesPortsAndCommas)
{
    struct Row {
        const char* text;
        bool valid;
    };
    const Row rows[] = {
        {"192.168.0.10", true},
        {"192.168.0.10:5959,10.0.0.2", true},
        {"1.2.3.4,", true},
        {"1.2.3.4:65535", true},
        {"1.2.3.41.2.3.4", true}, // groups need no comma between them
        {"", false},
        {"1.2.3", false},
        {"1.2.3.4;5.6.7.8", false},
        {"1234.1.1.1", false},
        {"1.2.3.4:", false},
        {"1.2.3.4:123456", false},
        {",1.2.3.4", false},
        {"1.2.3.4,,", false},
        {"host.example:5959", false},
        {" 1.2.3.4", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.valid, NdiRx::isValidServerList(row.text)) << row.text;
}

// Short random texts: the same answers as the regular expression.
TEST(ServerListTest, AgreesWithThePattern)
{
    const std::regex pattern(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d{1,5})?,?)+)");
    std::mt19937 generator(7);
    const std::string alphabet = "0123456789..::,,;a";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const size_t length = generator() % 24;
        for (size_t j = 0; j < length; ++j)
            text += alphabet[generator() % alphabet.size()];
        if (i % 2) // mostly well-formed groups, with the odd slip
            text = std::to_string(generator() % 300) + "." + std::to_string(generator() % 30) + ".1." + text;
        ASSERT_EQ(std::regex_match(text, pattern), NdiRx::isValidServerList(text)) << text;
    }
}

TEST(ServerListTest, LongTextsAreDecidedInOnePass)
{
    // The shape that makes a backtracking matcher take seconds.
    std::string text;
    while (text.size() < 120)
        text += "1.1.1.1";
    EXPECT_TRUE(NdiRx::isValidServerList(text));
    EXPECT_FALSE(NdiRx::isValidServerList(text + "!"));
}

} // namespace
