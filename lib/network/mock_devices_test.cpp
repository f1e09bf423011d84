// The simulated devices: state in memory, fixed addresses and networks.
#include <gtest/gtest.h>

#include "network/mock_devices.h"
#include "network/wifi.h"
#include "util/testing/log_capture.h"

namespace {

using Network::Target;

// Shortens the pauses of scan, join and leaving the hotspot to 1 ms each. The text must be exactly
// "true" to select the simulated devices.
Network::TargetSettings quick()
{
    Network::TargetSettings settings;
    settings.mock = "true";
    settings.mockScan = settings.mockJoin = settings.leaveAccessPoint = std::chrono::milliseconds(1);
    return settings;
}

std::string text(const Network::IPv4::Address& address)
{
    std::ostringstream out;
    out << address;
    return out.str();
}

TEST(MockDevicesTest, TargetMakesWiFiThenEthernet)
{
    Target target(quick());
    // Read straight after construction with no wait, so the simulated devices have to be in the
    // list at once, wireless first.
    const auto devices = target.devices();
    ASSERT_EQ(2u, devices.size());
    EXPECT_EQ("wlan0", devices[0]->name());
    EXPECT_EQ(Target::Device::WIFI, devices[0]->type());
    EXPECT_EQ("eth0", devices[1]->name());
    EXPECT_EQ(Target::Device::ETHERNET, devices[1]->type());
}

TEST(MockDevicesTest, WirelessJoinsScansAndHotspots)
{
    Target target(quick());
    Target::WiFiMock wifi(&target, "wlan0");
    EXPECT_EQ(30, wifi.getIPv4Settings().state);
    // A bare connect() has no network to go to before a join has stored one.
    EXPECT_EQ(Target::FAILED_PARAMETERS_NOT_GIVEN, wifi.connect());

    // Mode and security are taken by non-const reference, so they need named variables; enum
    // constants could not be passed directly.
    int station = Target::WiFi::STATION, ap = Target::WiFi::ACCESS_POINT, security = Target::WPA;
    EXPECT_EQ(0, wifi.connectAccessPoint(station, "veltra enterprise", "pw", security));
    auto settings = wifi.getIPv4Settings();
    EXPECT_EQ(100, settings.state);
    EXPECT_EQ(95u, settings.signal);
    EXPECT_EQ("192.168.8.103", text(settings.address));
    EXPECT_EQ("255.255.255.0", text(settings.netmask));
    EXPECT_EQ("192.168.8.1", text(settings.gateway));

    // The second join to the same network shows itself only by a log line, so the level is raised
    // for it and set back to 4 afterwards.
    setLogLevel(6);
    const std::string log = Testing::captureLog(
        [&] { EXPECT_EQ(0, wifi.connectAccessPoint(station, "veltra enterprise", "pw", security)); });
    setLogLevel(4);
    EXPECT_NE(std::string::npos, log.find("Already established: veltra enterprise"));
    EXPECT_EQ(0, wifi.connectAccessPoint(station, "Willow", "pw", security)) << "hidden networks can be joined";
    EXPECT_EQ(Target::FAILED_SSID_NOT_FOUND, wifi.connectAccessPoint(station, "Nowhere", "pw", security));

    std::vector<Target::AccessPoint> list;
    EXPECT_EQ(0, wifi.scan(3, list));
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ("veltra enterprise", list[0].ssid);
    EXPECT_EQ("Harbour", list[1].ssid);
    EXPECT_EQ("Summit", list[2].ssid);
    // The list still holds three entries here. Ending with 8 rather than 11 shows that a scan
    // replaces its contents, and that asking for 12 gives no more than there are.
    EXPECT_EQ(0, wifi.scan(12, list));
    EXPECT_EQ(8u, list.size());

    EXPECT_EQ(0, wifi.connectAccessPoint(ap, "My Hotspot", "", security));
    EXPECT_EQ(99u, wifi.getIPv4Settings().signal);
    // Emptied first, so that the check below proves the refused scan added nothing while the
    // device is a hotspot.
    list.clear();
    EXPECT_EQ(STATUS_INVALID_OPERATION, wifi.scan(3, list));
    EXPECT_TRUE(list.empty());
}

TEST(MockDevicesTest, WiredConfiguration)
{
    Target target(quick());
    Target::EthernetMock wired(&target, "eth0");
    const std::string log = Testing::captureLog([&] { EXPECT_EQ(0, wired.connect()); });
    // The two blanks enclose an empty text: connecting a fresh wired device converts an address
    // that has not been filled in yet.
    EXPECT_NE(std::string::npos, log.find("Failed to convert  to ip: ")) << log;
    auto settings = wired.getIPv4Settings();
    EXPECT_EQ(100, settings.state);
    EXPECT_EQ("eth0-wired", settings.connection);
    EXPECT_EQ("10.42.0.101", text(settings.address));
    EXPECT_EQ("255.255.255.0", text(settings.netmask));
    EXPECT_EQ("10.42.0.1", text(settings.gateway));

    Testing::captureLog([&] {
        EXPECT_EQ(Target::FAILED_INVALID_PARAMETER,
                  wired.setIPv4Config(Target::Device::MANUAL, Network::IPv4::Address("192.168.1.10"),
                                      Network::IPv4::Address("255.0.255.0"), Network::IPv4::Address("192.168.1.1")));
    });
    settings = wired.getIPv4Settings();
    // A refused configuration is therefore not without effect: the new method stays beside the old
    // address.
    EXPECT_EQ(Target::Device::MANUAL, settings.method) << "the method is stored before the checks";
    EXPECT_EQ("10.42.0.101", text(settings.address));
    EXPECT_EQ(0,
              wired.setIPv4Config(Target::Device::MANUAL, Network::IPv4::Address("192.168.1.10"),
                                  Network::IPv4::Address("255.255.0.0"), Network::IPv4::Address("192.168.1.1")));
    settings = wired.getIPv4Settings();
    EXPECT_EQ("192.168.1.10", text(settings.address));
    EXPECT_EQ("255.255.0.0", text(settings.netmask));
    // 7 is neither of the two methods, so the empty addresses do not matter.
    EXPECT_EQ(Target::FAILED_INVALID_PARAMETER, wired.setIPv4Config(7, {}, {}, {}));
    EXPECT_EQ(0, wired.disconnect());
    EXPECT_EQ(30, wired.getIPv4Settings().state);
}

} // namespace
