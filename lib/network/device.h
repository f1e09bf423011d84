#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/ipv4.h"
#include "network/target.h"

namespace Network {

// One network interface. The base runs the operations every device shares
// through nmcli; the kinds add or replace what differs.
class Target::Device {
public:
    enum Type : int { ETHERNET = 0, WIFI = 1, NONE = 2 };
    enum Method : int { AUTO = 0, MANUAL = 1, SHARED = 2, LINK_LOCAL = 3, NO_METHOD = 4 };

    struct IPv4Settings {
        int state = 20;
        std::string connection;
        IPv4::Address address;
        IPv4::Address netmask;
        IPv4::Address gateway;
        int method = NO_METHOD;
        int wifiMode = 2;
        std::string ssid;
        unsigned signal = 0;
        unsigned bars = 0;
    };

    Device(Target* owner, std::string name, int type)
        : mOwner(owner),
          mName(std::move(name)),
          mType(type)
    { }
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& name() const { return mName; }
    int type() const { return mType; }
    uint64_t mac() const { return mMac; }

    int getState();
    std::string getConnectionName();
    // Activates a stored profile. With a password it is handed to nmcli
    // through a descriptor, never on the command line.
    int connectionUp(const std::string& name, const std::string* password = nullptr);
    StatusT deleteConnection(const std::string& name);
    StatusT readMac();
    IPv4Settings readIPv4Settings();
    void upByInterface();

    virtual int connect();
    virtual StatusT disconnect();
    virtual IPv4Settings getIPv4Settings();
    virtual int connectAccessPoint(int& mode, const std::string& ssid, const std::string& password, int& security);
    virtual int scan(unsigned count, std::vector<AccessPoint>& list);
    virtual int setIPv4Config(const int& method, const IPv4::Address& address, const IPv4::Address& netmask,
                              const IPv4::Address& gateway);

    static const char* methodName(int method);
    // The checks of a fixed configuration; the prefix length on success.
    static bool checkManual(const IPv4::Address& address, const IPv4::Address& netmask, const IPv4::Address& gateway,
                            unsigned& prefix);
    // What nmcli's answer to a failed activation says.
    static int classify(const std::string& output);
    // A name nmcli would take for an option: refused (logged) before it runs.
    static bool refused(const std::string& what, const std::string& text);

protected:
    // The active connection's name, addresses and method.
    void fillConnection(IPv4Settings& settings);

    Target* mOwner;
    std::string mName;
    int mType;
    uint64_t mMac = 0;
};

// A wired interface and the profile bound to it.
class Target::Ethernet : public Target::Device {
public:
    // Reads the MAC (retrying) and prepares the bound profile.
    Ethernet(Target* owner, std::string name);

    StatusT init();
    int setIPv4Config(const int& method, const IPv4::Address& address, const IPv4::Address& netmask,
                      const IPv4::Address& gateway) override;
    const std::string& connection() const { return mConnection; }

private:
    std::string mConnection;
};

} // namespace Network
