/*
 * Stands in for real network hardware with an Ethernet and a Wi-Fi device that live in memory and
 * answer from fixed addresses and access point tables. Each keeps a state number: a successful
 * configuration or join sets it to 100, disconnect takes it from there to 30, and getIPv4Settings
 * reports addresses only at 100. connect replays the stored settings through the same path as an
 * explicit request, so both pass the same checks. Joins and scans pause for times taken from the
 * owner's settings.
 */
#include "network/mock_devices.h"

#include <sstream>

#include "network/wifi.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace Network {

namespace {

std::string dotted(const IPv4::Address& address)
{
    std::ostringstream text;
    text << address;
    return text.str();
}

IPv4::Prefix prefixOf(uint8_t length)
{
    return IPv4::Prefix(length);
}

} // namespace

int Target::EthernetMock::connect()
{
    const int method = static_cast<int>(mMethod);
    return setIPv4Config(method, IPv4::Address(mAddress), prefixOf(mPrefix), IPv4::Address(mGateway));
}

StatusT Target::EthernetMock::disconnect()
{
    // State 20 is kept: setIPv4Config refuses a device in that state, and moving to 30 here would
    // lift the refusal.
    if (mState != 20 && mState != 30)
        mState = 30;
    return STATUS_OK;
}

Target::Device::IPv4Settings Target::EthernetMock::getIPv4Settings()
{
    IPv4Settings settings;
    settings.state = static_cast<int>(mState);
    if (mState != 100)
        return settings;
    settings.connection = mConnection;
    settings.address = IPv4::Address(mAddress);
    settings.netmask = prefixOf(mPrefix);
    settings.gateway = IPv4::Address(mGateway);
    settings.method = static_cast<int>(mMethod);
    return settings;
}

int Target::EthernetMock::setIPv4Config(const int& method, const IPv4::Address& address, const IPv4::Address& netmask,
                                        const IPv4::Address& gateway)
{
    if (mState == 20)
        return FAILED_DEVICE_NOT_FOUND;
    if (method < AUTO || method > LINK_LOCAL)
        return FAILED_INVALID_PARAMETER;
    mMethod = static_cast<unsigned>(method);
    if (method != MANUAL) {
        mAddress = "10.42.0.101";
        mPrefix = 24;
        mGateway = "10.42.0.1";
        mState = 100;
        return SUCCESS;
    }
    unsigned prefix = 0;
    // checkManual also supplies the prefix length, which is needed below because the device stores
    // a length and not a mask.
    if (!checkManual(address, netmask, gateway, prefix))
        return FAILED_INVALID_PARAMETER;
    mAddress = dotted(address);
    mGateway = dotted(gateway);
    mPrefix = static_cast<uint8_t>(prefix);
    mState = 100;
    return SUCCESS;
}

Target::WiFiMock::WiFiMock(Target* owner, std::string name)
    : Device(owner, std::move(name), WIFI)
{
    // clang-format off
    mVisible = {{{"veltra enterprise", WPA, 95}, {"Harbour", WPA, 90}, {"Summit", WPA, 88}, {"Meadow", WPA, 84},
                 {"Riverside", OPEN, 82}, {"Lantern", WPA, 75}, {"Orchard", WPA, 69}, {"Granite", WEP, 61}}};
    // scan leaves these out, but join finds them by name, as with a network that hides its SSID.
    mHidden = {{{"Willow", WPA, 99}, {"North Gate", WPA, 91}, {"Juniper", WPA, 86}, {"Ember", WEP, 81}}};
    // clang-format on
}

int Target::WiFiMock::connect()
{
    // Locals are needed because connectAccessPoint takes mode and security by reference. With no
    // stored SSID the call fails there.
    int mode = static_cast<int>(mMode);
    int security = OPEN;
    return connectAccessPoint(mode, mSsid, mPassword, security);
}

StatusT Target::WiFiMock::disconnect()
{
    if (mState != 20 && mState != 30)
        mState = 30;
    return STATUS_OK;
}

Target::Device::IPv4Settings Target::WiFiMock::getIPv4Settings()
{
    IPv4Settings settings;
    settings.state = static_cast<int>(mState);
    if (mState != 100)
        return settings;
    settings.connection = mSsid;
    settings.ssid = mSsid;
    settings.address = IPv4::Address("192.168.8.103");
    settings.netmask = IPv4::Address("255.255.255.0");
    settings.gateway = IPv4::Address("192.168.8.1");
    settings.method = AUTO;
    settings.wifiMode = static_cast<int>(mMode);
    settings.signal = mSignal;
    settings.bars = 0;
    return settings;
}

int Target::WiFiMock::connectAccessPoint(int& mode, const std::string& ssid, const std::string& password, int&)
{
    if (ssid.empty())
        return FAILED_PARAMETERS_NOT_GIVEN;
    return join(mode, ssid, password);
}

int Target::WiFiMock::join(int mode, const std::string& ssid, const std::string& password)
{
    const bool connected = mState == 100;
    const int currentMode = connected ? static_cast<int>(mMode) : WiFi::MODE_NONE;
    // While disconnected the SSID compares as empty, and connectAccessPoint lets no empty one
    // through, so repeating a request after a disconnect does the full join instead of ending
    // here.
    if (mode == currentMode && ssid == (connected ? mSsid : "") && password == (connected ? mPassword : "")) {
        LOG_INFO << "Already established: " << PeerText(ssid);
        return SUCCESS;
    }
    unsigned signal = 0;
    if (mode == WiFi::ACCESS_POINT) {
        signal = 99;
    } else if (mode == WiFi::STATION) {
        // Access point mode is left before the lookup, so a station request for an unknown name
        // still ends the access point.
        if (currentMode == WiFi::ACCESS_POINT) {
            disconnect();
            mOwner->pause(mOwner->settings().leaveAccessPoint);
        }
        const AccessPoint* found = nullptr;
        for (const AccessPoint& point : mVisible)
            if (!found && point.ssid == ssid)
                found = &point;
        // Searched after the visible points, and the first match wins; "Willow" is found only here
        // and gives signal 99.
        for (const AccessPoint& point : mHidden)
            if (!found && point.ssid == ssid)
                found = &point;
        if (!found)
            return FAILED_SSID_NOT_FOUND;
        signal = found->signal;
    } else {
        return FAILED_PARAMETERS_NOT_GIVEN;
    }
    mMode = static_cast<unsigned>(mode);
    mSsid = ssid;
    mPassword = password;
    mSignal = signal;
    mState = 100;
    mOwner->pause(mOwner->settings().mockJoin);
    return SUCCESS;
}

int Target::WiFiMock::scan(unsigned count, std::vector<AccessPoint>& list)
{
    if (mState == 100 && mMode == WiFi::ACCESS_POINT)
        return STATUS_INVALID_OPERATION;
    // A count of 0 asks for all: with eight visible points, 0 and 20 both give eight, and 3 gives
    // the first three.
    const size_t taken = count == 0 || count > mVisible.size() ? mVisible.size() : count;
    list.assign(mVisible.begin(), mVisible.begin() + static_cast<long>(taken));
    mOwner->pause(mOwner->settings().mockScan);
    return STATUS_OK;
}

} // namespace Network
