#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/run_program.h"
#include "event/event.h"
#include "event/event_hook.h"
#include "event/thread_bound.h"
#include "network/ipv4.h"
#include "util/status.h"

namespace Network {

// What a Target runs and where it looks; the defaults are the device's.
struct TargetSettings {
    // nmcli, looked up on PATH.
    std::string nmcli = "nmcli";
    std::string deferredEnable = "/usr/share/kormax/service/deferred-enable";
    std::string sysClassNet = "/sys/class/net";
    // Pauses of the real operations (after the deferred-enable script, a
    // NetworkManager that does not answer yet, a MAC read that failed).
    std::chrono::milliseconds deferredEnablePause{5000};
    std::chrono::milliseconds discoveryRetry{1000};
    std::chrono::milliseconds macRetry{1000};
    // The wait after leaving access-point mode for a station.
    std::chrono::milliseconds leaveAccessPoint{10000};
    // The time the simulated devices take for a scan and a join.
    std::chrono::milliseconds mockScan{3000};
    std::chrono::milliseconds mockJoin{5000};
    // Takes every command instead of running it (output and status), when set.
    std::function<std::pair<std::string, StatusT>(const ProgramRun&)> runner;
    // "true" makes simulated devices instead of discovering; the program
    // passes the environment variable NETWORK_DEVICE_MOCK.
    std::string mock = environmentMock();

    static std::string environmentMock();
};

// The network interfaces that NetworkManager manages, one Device each, and
// every network action of the co-processor as nmcli runs. nmcli runs
// without a shell: names, SSIDs and passwords reach it as single arguments,
// and a password never reaches a log. Discovery runs on the "monitor"
// thread; everything else on its caller's.
class Target {
public:
    class Device;
    class Ethernet;
    class WiFi;
    class EthernetMock;
    class WiFiMock;

    // The outcome of a connection operation.
    enum ConnectResult : int {
        SUCCESS = 0,
        FAILED_DEVICE_NOT_FOUND = 1,
        FAILED_PARAMETERS_NOT_GIVEN = 2,
        FAILED_IN_PROFILE_CREATION = 3,
        FAILED_INVALID_PARAMETER = 4,
        FAILED_TIMEOUT = 5,
        FAILED_SSID_NOT_FOUND = 6,
        FAILED_OTHERS = 7,
        NOT_SUPPORTED = 8,
    };
    static const char* resultText(int result);

    enum Security : int { OPEN = 0, WPA = 1, WEP = 2 };
    enum Band : int { BAND_UNKNOWN = 0, BAND_2_4 = 1, BAND_5 = 2, BAND_6 = 3 };
    enum Rescan : int { RESCAN_AUTO = 0, RESCAN_NO = 1, RESCAN_YES = 2 };

    struct AccessPoint {
        std::string ssid;
        int security = OPEN;
        unsigned signal = 0;
        unsigned bars = 0;
        int band = BAND_UNKNOWN;
    };

    class DeviceUpdatedEventObserver {
    public:
        virtual void onDeviceListUpdated() = 0;
        virtual void onDeviceUpdated(int type, const std::uint64_t& mac) = 0;

    protected:
        ~DeviceUpdatedEventObserver() = default;
    };

    explicit Target(TargetSettings settings = TargetSettings());
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // The owner sets it once after construction and clears it before
    // destruction; discovery reports to it from the monitor thread.
    std::atomic<DeviceUpdatedEventObserver*> mDeviceUpdatedEventObserver{nullptr};

    // The first device of the type (and name, when given) whose state is
    // not 20; empty when none qualifies.
    std::shared_ptr<Device> getDevice(int type, const std::string& name = {});
    // Runs the deferred-enable script when it exists, then a new discovery.
    StatusT runDeferredEnable(const std::uint64_t& mac, bool xdma);

    std::pair<std::string, StatusT> execute(const ProgramRun& run);
    StatusT execute(const ProgramRun& run, std::string& output);
    // An nmcli command line of these arguments.
    ProgramRun nmcli(std::vector<std::string> arguments, bool mergeStderr = false) const;
    // An nmcli pipeline into grep: the lines that hold the word (or, inverted,
    // that do not); grep's status: 0 when any line is left.
    StatusT nmcliGrep(std::vector<std::string> arguments, const std::string& word, bool invert, std::string& output);

    const TargetSettings& settings() const { return mSettings; }
    // Waits for the duration; false (at once) when the target is being
    // destroyed.
    bool pause(std::chrono::milliseconds duration);
    // Discovery, on the monitor thread; also callable directly by tests.
    void discover();
    // The devices in list order.
    std::vector<std::shared_ptr<Device>> devices();

private:
    void createMockDevices();

    TargetSettings mSettings;
    std::mutex mMutex; // guards mDevices
    std::vector<std::shared_ptr<Device>> mDevices;
    std::mutex mStopMutex; // guards mStopping, with mStopped
    std::condition_variable mStopped;
    bool mStopping = false;
    // Discovery's event on the monitor thread, last: it runs on every member
    // above.
    ThreadBound<EventHook<Target, void, Event>> mDiscovery;
};

} // namespace Network
