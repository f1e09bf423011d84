// Address values, the checks of a fixed configuration, and the codes the
// co-processor gets.
#include <gtest/gtest.h>

#include "network/device.h"
#include "network/handler.h"
#include "network/ipv4.h"
#include "util/testing/log_capture.h"

namespace {

using Network::IPv4::Address;
using Network::IPv4::Prefix;

std::string text(const Address& address)
{
    std::ostringstream out;
    out << address;
    return out.str();
}

TEST(NetworkValuesTest, AddressesAndPrefixes)
{
    const Address address("10.42.0.1");
    const uint32_t value = address.value();
    // value() keeps the bytes in the order they have on the wire, so the first byte in memory is
    // 10 on any machine. word() is the plain number, with 10 in its highest byte, as the
    // co-processor's messages carry it.
    EXPECT_EQ(10u, reinterpret_cast<const uint8_t*>(&value)[0]) << "network byte order";
    EXPECT_EQ(0x0A2A0001u, address.word());
    EXPECT_EQ(address, Address::fromWord(0x0A2A0001u));
    EXPECT_EQ("10.42.0.1", text(address));
    EXPECT_EQ("255.255.255.0", text(Prefix(24)));
    // 1 and 32 are the two ends of the accepted range: one leading bit set, and all of them.
    EXPECT_EQ("128.0.0.0", text(Prefix(1)));
    EXPECT_EQ("255.255.255.255", text(Prefix(32)));

    // Prefix 0 is refused although an all-zero mask could be written down; it gives value 0 and a
    // log line, just as 33 does.
    std::string log = Testing::captureLog([] { EXPECT_EQ(0u, Prefix(0).value()); });
    EXPECT_NE(std::string::npos, log.find("prefix is out of range.")) << log;
    log = Testing::captureLog([] { EXPECT_EQ(0u, Prefix(33).value()); });
    EXPECT_NE(std::string::npos, log.find("prefix is out of range.")) << log;
    log = Testing::captureLog([] { EXPECT_EQ(0u, Address("").value()); });
    EXPECT_NE(std::string::npos, log.find("Failed to convert  to ip: ")) << log;
}

TEST(NetworkValuesTest, FixedConfigurationChecks)
{
    // prefix matters for accepted rows and logged for refused ones; the other field is a filler.
    struct Row {
        const char* address;
        const char* netmask;
        const char* gateway;
        bool accepted;
        unsigned prefix;
        const char* logged;
    };
    const Row rows[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.1", true, 24, ""},
        {"10.1.2.3", "128.0.0.0", "10.0.0.1", true, 1, ""},
        {"192.168.1.10", "255.255.255.0", "192.168.2.1", false, 0,
         "Host IP and GW do not belong to the same subnetwork."},
        {"192.168.1.0", "255.255.255.0", "192.168.1.1", false, 0,
         "Host IP should not be either Network or Broadcast address."},
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", false, 0,
         "Host IP should not be either Network or Broadcast address."},
        {"192.168.1.10", "255.255.255.255", "192.168.1.10", false, 0,
         "Host IP should not be either Network or Broadcast address."},
        {"192.168.1.10", "255.0.255.0", "192.168.1.1", false, 0, "Invalid subnet 255.0.255.0"},
        {"192.168.1.10", "0.0.0.0", "192.168.1.1", false, 0, "Invalid subnet 0.0.0.0"},
        {"0.0.0.0", "255.255.255.0", "192.168.1.1", false, 0, "Invalid IP 0.0.0.0"},
        {"192.168.1.10", "255.255.255.0", "0.0.0.0", false, 0, "Invalid gateway 0.0.0.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address + std::string("/") + row.netmask + " via " + row.gateway);
        unsigned prefix = 0;
        bool accepted = false;
        const std::string log = Testing::captureLog([&] {
            accepted = Network::Target::Device::checkManual(Address(row.address), Address(row.netmask),
                                                            Address(row.gateway), prefix);
        });
        EXPECT_EQ(row.accepted, accepted);
        // The prefix is an output and is compared only when the check succeeded.
        if (row.accepted)
            EXPECT_EQ(row.prefix, prefix);
        else
            EXPECT_NE(std::string::npos, log.find(row.logged)) << log;
    }
}

TEST(NetworkValuesTest, OutcomeCodes)
{
    // Indexed by outcome. Outcome 5, the timeout, becomes 6 for Wi-Fi and 3 for the wired side, so
    // the two tables must not be swapped.
    const uint32_t wifi[] = {0, 1, 2, 3, 4, 6, 5, 10, 10};
    const uint32_t eth[] = {0, 2, 4, 1, 1, 3, 4, 4, 4};
    // Goes on to 8, which resultText() calls Unknown, to cover the fallback codes 10 and 4.
    for (int outcome = 0; outcome <= 8; ++outcome) {
        EXPECT_EQ(wifi[outcome], Network::Handler::wifiConnectCode(outcome)) << outcome;
        EXPECT_EQ(eth[outcome], Network::Handler::ethConfigCode(outcome)) << outcome;
    }
    EXPECT_STREQ("FAILED_TIMEOUT", Network::Target::resultText(5));
    EXPECT_STREQ("Unknown", Network::Target::resultText(8));
}

} // namespace
