#pragma once

#include <string>
#include <vector>

#include "network/device.h"

namespace Network {

// The wireless interface: joins a network as a station, opens a hotspot,
// reports the active network and scans. Keeps no state of its own: every
// operation asks NetworkManager again.
class Target::WiFi : public Target::Device {
public:
    enum Mode : int { STATION = 0, ACCESS_POINT = 1, MODE_NONE = 2 };

    WiFi(Target* owner, std::string name)
        : Device(owner, std::move(name), WIFI)
    { }

    IPv4Settings getIPv4Settings() override;
    int connectAccessPoint(int& mode, const std::string& ssid, const std::string& password, int& security) override;
    int scan(unsigned count, std::vector<AccessPoint>& list) override;

    StatusT readProfile(const std::string& name, int& mode, std::string& ssid, std::string& password);
    struct ActiveAccessPoint {
        int mode = MODE_NONE;
        std::string ssid;
        unsigned signal = 0;
        unsigned bars = 0;
    };
    ActiveAccessPoint readAccessPoint(const std::string& name);
    std::vector<AccessPoint> listAccessPoints(int rescan, unsigned count);
    static std::vector<AccessPoint> parseAccessPoints(unsigned count, const std::string& output);
    int join(int& mode, const std::string& ssid, const std::string& password, int& security);

    static int modeFromName(const std::string& text);
    static int bandFromFrequency(const std::string& text);
};

} // namespace Network
