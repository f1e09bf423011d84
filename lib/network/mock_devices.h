/*
 * Gives a wired and a wireless device whose connect, disconnect, address query, configuration,
 * scan and join overrides stand in for real hardware. Both derive from Target::Device, so code
 * holding a Device reaches them through virtual calls. An operation leaves its outcome in the
 * object's own fields, and getIPv4Settings() reports from there, so the order of calls matters:
 * both begin in state 30, disconnected.
 */
#pragma once

#include <array>
#include <string>
#include <vector>

#include "network/device.h"

namespace Network {

// Simulated devices for development without NetworkManager: state in
// memory, fixed addresses and access points, pauses for the time real
// operations take. Their non-virtual operations still run nmcli.
class Target::EthernetMock : public Target::Device {
public:
    EthernetMock(Target* owner, std::string name)
        : Device(owner, name, ETHERNET),
          mConnection(name + "-wired")
    { }

    int connect() override;
    StatusT disconnect() override;
    IPv4Settings getIPv4Settings() override;
    int setIPv4Config(const int& method, const IPv4::Address& address, const IPv4::Address& netmask,
                      const IPv4::Address& gateway) override;

private:
    std::string mConnection;
    unsigned mState = 30;
    std::string mAddress;
    uint8_t mPrefix = 24;
    std::string mGateway;
    unsigned mMethod = AUTO;
};

class Target::WiFiMock : public Target::Device {
public:
    WiFiMock(Target* owner, std::string name);

    int connect() override;
    StatusT disconnect() override;
    IPv4Settings getIPv4Settings() override;
    int connectAccessPoint(int& mode, const std::string& ssid, const std::string& password, int& security) override;
    int scan(unsigned count, std::vector<AccessPoint>& list) override;

private:
    int join(int mode, const std::string& ssid, const std::string& password);

    unsigned mState = 30;
    unsigned mMode = 0;
    std::string mSsid;
    std::string mPassword;
    unsigned mSignal = 0;
    std::array<AccessPoint, 8> mVisible;
    // Networks that can be joined by name but don't come up in a scan, which therefore yields
    // eight at most.
    std::array<AccessPoint, 4> mHidden;
};

} // namespace Network
