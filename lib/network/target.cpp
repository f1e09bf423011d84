/*
 * Keeps the list of network devices and runs the commands behind them. The constructor either
 * fills the list with two simulated devices or starts discovery, which polls nmcli until it
 * answers, rebuilds the list and tells the observer if one is set. Commands pass through execute,
 * where a runner from the settings can take them in place of a real process. Two locks split the
 * shared state: mMutex covers the device list, mStopMutex the flag that ends waits. Destruction
 * raises that flag before it joins the discovery thread.
 */
#include "network/target.h"

#include <cstdlib>
#include <filesystem>

#include "network/device.h"
#include "network/mac.h"
#include "network/mock_devices.h"
#include "network/nmcli_text.h"
#include "network/wifi.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace Network {

std::string TargetSettings::environmentMock()
{
    const char* value = getenv("NETWORK_DEVICE_MOCK");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return value ? value : "";
}

const char* Target::resultText(int result)
{
    // Indexed by ConnectResult, so the order must follow the enum, and the bound below must grow
    // with the table.
    static const char* const kTexts[] = {"SUCCESS",
                                         "FAILED_DEVICE_NOT_FOUND",
                                         "FAILED_PARAMETERS_NOT_GIVEN",
                                         "FAILED_IN_PROFILE_CREATION",
                                         "FAILED_INVALID_PARAMETER",
                                         "FAILED_TIMEOUT",
                                         "FAILED_SSID_NOT_FOUND",
                                         "FAILED_OTHERS"};
    return result >= 0 && result <= 7 ? kTexts[result] : "Unknown";
}

Target::Target(TargetSettings settings)
    : mSettings(std::move(settings)),
      mDiscovery("monitor", [this](Dispatcher* dispatcher) {
          return std::make_unique<EventHook<Target, void, Event>>(this, &Target::discover, dispatcher);
      })
{
    if (mSettings.mock == "true")
        createMockDevices();
    else
        mDiscovery->activate();
}

Target::~Target()
{
    {
        // The flag changes under the lock so that a thread in pause cannot test it, miss the
        // notification and then sleep for its full duration.
        std::lock_guard<std::mutex> lock(mStopMutex);
        mStopping = true;
    }
    mStopped.notify_all();
    mDiscovery.end(); // ends a discovery that waits, joins the thread, then drops the event
    std::lock_guard<std::mutex> lock(mMutex);
    mDevices.clear();
}

bool Target::pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(mStopMutex);
    // wait_for returns the predicate's value: true when the target is stopping, false when the
    // time ran out, hence the negation. The predicate also absorbs spurious wakeups and makes
    // later calls return at once.
    return !mStopped.wait_for(lock, duration, [this] { return mStopping; });
}

std::pair<std::string, StatusT> Target::execute(const ProgramRun& run)
{
    // A runner replaces the process entirely, so the returned output and status are whatever it
    // supplies.
    if (mSettings.runner)
        return mSettings.runner(run);
    std::string output;
    const StatusT status = runProgram(run, output);
    return {output, status};
}

StatusT Target::execute(const ProgramRun& run, std::string& output)
{
    auto result = execute(run);
    output = std::move(result.first);
    return result.second;
}

ProgramRun Target::nmcli(std::vector<std::string> arguments, bool mergeStderr) const
{
    ProgramRun run;
    run.argv.reserve(arguments.size() + 1);
    // argv[0] is the program itself; the arguments follow in the order given.
    run.argv.push_back(mSettings.nmcli);
    for (std::string& argument : arguments)
        run.argv.push_back(std::move(argument));
    run.mergeStderr = mergeStderr;
    return run;
}

StatusT Target::nmcliGrep(std::vector<std::string> arguments, const std::string& word, bool invert, std::string& output)
{
    std::string all;
    // nmcli's own status is dropped, as a shell pipeline would drop it. A run that fails without
    // output still ends as STATUS_FAILED, because no line is selected.
    execute(nmcli(std::move(arguments)), all);
    output.clear();
    const std::vector<std::string> selected = Nmcli::grep(all, word, invert);
    for (const std::string& line : selected)
        output += line + "\n";
    return selected.empty() ? STATUS_FAILED : STATUS_OK;
}

void Target::discover()
{
    std::string output;
    // Repeats until at least one line without "unmanaged" comes back. The only other way out is
    // pause returning false during destruction, which leaves the device list as it was.
    while (nmcliGrep({"-w", "1", "--terse", "d", "status"}, "unmanaged", true, output) != STATUS_OK || output.empty()) {
        if (!pause(mSettings.discoveryRetry))
            return;
    }
    LOG_INFO << "Network daemon ready.\n" << PeerText(output);

    // Types and MACs are collected under the lock but reported after it is released, so an
    // observer may call devices() or getDevice() without deadlocking on mMutex.
    std::vector<std::pair<int, uint64_t>> reports;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDevices.clear();
        unsigned wired = 0;
        for (const std::string& line : Nmcli::lines(output)) {
            const std::vector<std::string> fields = Nmcli::fields(line);
            // Name and type are the first two columns: "eth3:ethernet:connected:Wired" gives eth3
            // and ethernet. Shorter lines and other types are passed over.
            if (fields.size() < 2)
                continue;
            std::shared_ptr<Device> device;
            if (fields[1] == "ethernet") {
                device = std::make_shared<Ethernet>(this, fields[0]);
                ++wired;
            } else if (fields[1] == "wifi") {
                device = std::make_shared<WiFi>(this, fields[0]);
            } else {
                continue;
            }
            mDevices.push_back(device);
            LOG_INFO << "D: " << device->name() << ", " << device->type();
        }
        // With eth0, eth3 and wlan0 found, wired is 2 and eth0 is removed, leaving eth3 and wlan0.
        // A single ethernet device stays whatever its name.
        if (wired >= 2) {
            LOG_INFO << "There are multiple ethernet interfaces (" << wired << "). only leave eth3";
            for (auto it = mDevices.begin(); it != mDevices.end();) {
                if ((*it)->type() == Device::ETHERNET && (*it)->name() != "eth3") {
                    LOG_INFO << "Removed " << (*it)->name();
                    // erase returns the iterator after the removed element; the old one is no
                    // longer valid.
                    it = mDevices.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& device : mDevices)
            reports.emplace_back(device->type(), device->mac());
    }
    LOG_INFO << "Number of network devices: " << reports.size();
    // The pointer is loaded once, so the null test and the calls below use the same observer even
    // if the owner clears the field meanwhile.
    if (DeviceUpdatedEventObserver* observer = mDeviceUpdatedEventObserver.load()) {
        for (const auto& [type, mac] : reports)
            observer->onDeviceUpdated(type, mac);
        observer->onDeviceListUpdated();
    }
}

std::vector<std::shared_ptr<Target::Device>> Target::devices()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The copy shares ownership, so a device in it outlives a later discovery that clears the
    // list.
    return mDevices;
}

std::shared_ptr<Target::Device> Target::getDevice(int type, const std::string& name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& device : mDevices) {
        if (device->type() != type || (!name.empty() && device->name() != name))
            continue;
        // Type and name are tested first because reading the settings can run several nmcli
        // commands. They run with mMutex held, so a device must not call back into devices() or
        // getDevice() from there.
        if (device->getIPv4Settings().state != 20)
            return device;
    }
    return nullptr;
}

StatusT Target::runDeferredEnable(const std::uint64_t& mac, bool xdma)
{
    std::error_code error;
    // The error_code overload does not throw. A failed check is logged and yields false, so the
    // script is skipped as if absent and the status stays STATUS_OK.
    const bool exists = std::filesystem::exists(mSettings.deferredEnable, error);
    if (error)
        LOG_ERROR << error.category().name() << ":" << error.value();
    StatusT status = STATUS_OK;
    if (exists) {
        ProgramRun run{{mSettings.deferredEnable, "--syslog"}};
        // A MAC of 0 means none was given, and the option is left out.
        if (mac != 0) {
            run.argv.push_back("--mac");
            run.argv.push_back(Mac::toString(mac));
        }
        if (xdma)
            run.argv.push_back("--xdma");
        std::string output;
        status = execute(run, output);
        if (!output.empty())
            LOG_WARNING << mSettings.deferredEnable << " output: " << PeerText(output);
        if (status != STATUS_OK) {
            std::string line;
            for (const std::string& argument : run.argv)
                line += (line.empty() ? "" : " ") + argument;
            LOG_ERROR << "Failure running: '" << line << "'";
            CHECK_STATUS(status);
        }
        // The wait, 5000 ms by default, comes before discovery is activated and ends early when
        // the target is being destroyed.
        pause(mSettings.deferredEnablePause);
    }
    mDiscovery->activate();
    return status;
}

void Target::createMockDevices()
{
    // Both devices are in place before the constructor returns, as it starts no discovery in this
    // case.
    std::lock_guard<std::mutex> lock(mMutex);
    mDevices.push_back(std::make_shared<WiFiMock>(this, "wlan0"));
    mDevices.push_back(std::make_shared<EthernetMock>(this, "eth0"));
}

} // namespace Network
