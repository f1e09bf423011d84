// The readers of nmcli's answers and the command lines of the devices,
// through the target's substitute runner: canned answers keyed by the
// argument vector, and every run recorded.
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "network/device.h"
#include "network/nmcli_text.h"
#include "network/wifi.h"
#include "event/testing/loop_helpers.h"
#include "util/testing/log_capture.h"

namespace {

using Network::Target;
using Args = std::vector<std::string>;

// Takes the place of running nmcli. An answer is found by the exact argument vector, and each run
// is recorded with the text behind its descriptor, so a test can check both what was asked and
// what was kept off the command line.
class Canned {
public:
    void answer(const Args& arguments, std::string output, StatusT status = STATUS_OK)
    {
        // Needed because the target's discovery calls run() on its own while a test is still
        // adding answers.
        std::lock_guard<std::mutex> lock(mMutex);
        // A second answer for the same arguments replaces the first; the table tests depend on
        // this from row to row.
        mAnswers[arguments] = {std::move(output), status};
    }
    std::pair<std::string, StatusT> run(const ProgramRun& run)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The first element is the program itself and is left out, so the tests list arguments
        // only.
        Args arguments(run.argv.begin() + 1, run.argv.end());
        std::string secret;
        if (run.passFd >= 0) {
            char buffer[512] = {};
            // pread() at offset 0 reads from the start wherever the writer left the file position,
            // and does not move it. It needs a descriptor that can seek, so a pipe would give an
            // error and thus an empty secret.
            const ssize_t count = pread(run.passFd, buffer, sizeof buffer, 0);
            secret.assign(buffer, count > 0 ? static_cast<size_t>(count) : 0);
        }
        // Recorded before the lookup, so a command that no answer was prepared for still shows up
        // in runs().
        mRuns.push_back({arguments, secret});
        auto found = mAnswers.find(arguments);
        // An unprepared command fails like a refused nmcli call, so a changed argument turns into
        // a failure in the code that ran it.
        return found == mAnswers.end() ? std::make_pair(std::string("Error: unknown"), STATUS_FAILED) : found->second;
    }
    // The runs, without the discovery that the target starts on its own.
    std::vector<std::pair<Args, std::string>> runs()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::pair<Args, std::string>> out;
        // Discovery runs at times of its own choosing; counting it would make comparisons of run
        // counts depend on timing.
        for (const auto& run : mRuns)
            if (run.first != Args{"-w", "1", "--terse", "d", "status"})
                out.push_back(run);
        return out;
    }

private:
    std::mutex mMutex;
    std::map<Args, std::pair<std::string, StatusT>> mAnswers;
    std::vector<std::pair<Args, std::string>> mRuns;
};

// The runner keeps a reference to canned, which must therefore outlive the target made from these
// settings.
Network::TargetSettings settingsFor(Canned& canned)
{
    Network::TargetSettings settings;
    settings.runner = [&canned](const ProgramRun& run) { return canned.run(run); };
    // Set to empty so that the real device classes run, whatever the environment says.
    settings.mock = "";
    settings.macRetry = std::chrono::milliseconds(1);
    settings.leaveAccessPoint = std::chrono::milliseconds(1);
    // A directory that does not exist, so no test picks up the addresses of the machine it runs
    // on.
    settings.sysClassNet = "/nonexistent";
    settings.discoveryRetry = std::chrono::milliseconds(20);
    return settings;
}

TEST(NmcliTextTest, TerseEscapesAreUndone)
{
    // In the C++ literal each pair of backslashes is one character: nmcli's text reads
    // My\:Profile\\x, and undoing the escapes gives My:Profile\x.
    EXPECT_EQ((Args{"eth0", "ethernet", "connected", "My:Profile\\x"}),
              Network::Nmcli::fields("eth0:ethernet:connected:My\\:Profile\\\\x"));
    std::string key, value;
    // The split is at the first colon. In the value both the escaped colon and the bare one after
    // it are kept, and the doubled backslash becomes one.
    ASSERT_TRUE(Network::Nmcli::keyValue("GENERAL.CONNECTION:a\\\\b\\:c:d", key, value));
    EXPECT_EQ("GENERAL.CONNECTION", key);
    EXPECT_EQ("a\\b:c:d", value);
    EXPECT_FALSE(Network::Nmcli::keyValue("no colon", key, value));
    EXPECT_EQ((Args{"b 1", "b 3"}), Network::Nmcli::grep("a\nb 1\nc\nb 3", "b"));
    // The last argument turns the selection round and returns the lines that do not match.
    EXPECT_EQ((Args{"a", "c"}), Network::Nmcli::grep("a\nb 1\nc\nb 3", "b", true));
}

class DeviceTest : public testing::Test {
protected:
    // A successful but empty device list, so the discovery that each target starts finds a running
    // daemon without devices and leaves the test's own device alone.
    void SetUp() override { mCanned.answer({"-w", "1", "--terse", "d", "status"}, ""); }
    Canned mCanned;
};

TEST_F(DeviceTest, StateAndSettingsAreReadFromTerseAnswers)
{
    Target target(settingsFor(mCanned));
    // Built directly and not found by discovery; it needs the target for its runner and settings.
    Target::Device device(&target, "eth0", Target::Device::ETHERNET);
    struct Row {
        const char* label;
        std::string state;
        std::string connection;
        std::string settings;
        int expectedState;
        const char* address;
        const char* netmask;
        const char* gateway;
        int method;
        std::string expectedConnection;
    };
    // An unknown method leaves the addresses empty although one was listed. An address without a
    // prefix takes the gateway down with it, while prefix 0 costs just the netmask. A state that
    // does not begin with a number counts as 20.
    const Row rows[] = {
        {"manual", "GENERAL.STATE:100 (connected)\n", "GENERAL.CONNECTION:wired\\:1\n",
         "ipv4.method:manual\nipv4.dns:\nIP4.ADDRESS[1]:192.168.1.10/24\nIP4.GATEWAY:192.168.1.1\n", 100,
         "192.168.1.10", "255.255.255.0", "192.168.1.1", Target::Device::MANUAL, "wired:1"},
        {"unknown method", "GENERAL.STATE:100 (connected)\n", "GENERAL.CONNECTION:w\n",
         "ipv4.method:other\nIP4.ADDRESS[1]:192.168.1.10/24\n", 100, "0.0.0.0", "0.0.0.0", "0.0.0.0",
         Target::Device::NO_METHOD, "w"},
        {"address without prefix", "GENERAL.STATE:100 (connected)\n", "GENERAL.CONNECTION:w\n",
         "ipv4.method:auto\nIP4.ADDRESS[1]:192.168.1.10\nIP4.GATEWAY:192.168.1.1\n", 100, "0.0.0.0", "0.0.0.0",
         "0.0.0.0", Target::Device::AUTO, "w"},
        {"prefix 0", "GENERAL.STATE:100 (connected)\n", "GENERAL.CONNECTION:w\n",
         "ipv4.method:auto\nIP4.ADDRESS[1]:10.0.0.5/0\nIP4.GATEWAY:\n", 100, "10.0.0.5", "0.0.0.0", "0.0.0.0",
         Target::Device::AUTO, "w"},
        {"disconnected", "GENERAL.STATE:30 (disconnected)\n", "", "", 30, "0.0.0.0", "0.0.0.0", "0.0.0.0",
         Target::Device::NO_METHOD, ""},
        {"unreadable state", "GENERAL.STATE:unavailable\n", "", "", 20, "0.0.0.0", "0.0.0.0", "0.0.0.0",
         Target::Device::NO_METHOD, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        mCanned.answer({"-t", "-f", "GENERAL.STATE", "d", "show", "eth0"}, row.state);
        mCanned.answer({"-t", "-f", "GENERAL.CONNECTION", "d", "show", "eth0"}, row.connection);
        // Keyed by the unescaped name: the answer says wired\:1, but the next command has to ask
        // for wired:1. Passing the escaped form on would miss this entry and leave the addresses
        // at 0.0.0.0.
        mCanned.answer({"--terse", "-f", "ipv4,IP4", "c", "show", row.expectedConnection}, row.settings);
        Target::Device::IPv4Settings settings;
        // Some rows make the reader log complaints; they are expected and are kept out of the test
        // output.
        Testing::captureLog([&] { settings = device.getIPv4Settings(); });
        EXPECT_EQ(row.expectedState, settings.state);
        EXPECT_EQ(row.expectedConnection, settings.connection);
        EXPECT_EQ(Network::IPv4::Address(row.address), settings.address);
        EXPECT_EQ(Network::IPv4::Address(row.netmask), settings.netmask);
        EXPECT_EQ(Network::IPv4::Address(row.gateway), settings.gateway);
        EXPECT_EQ(row.method, settings.method);
    }
}

TEST_F(DeviceTest, AccessPointsFromTheScanTable)
{
    // Each bar is a block character of three bytes in UTF-8, so bars cannot be counted by the
    // length of the text.
    const std::string full = "\xE2\x96\x82\xE2\x96\x84\xE2\x96\x86\xE2\x96\x88";
    const std::string three = "\xE2\x96\x82\xE2\x96\x84\xE2\x96\x86_";
    // Eleven lines, of which seven survive. Dropped are the repeated Home on 2.4 GHz, the signal
    // that is no number, the empty name and the line with too few columns. The name is the last
    // column and unescaped, so the colons in Cafe:Guest:5G belong to it.
    const std::string output = "WPA2:2437 MHz:80:" + three
        + ":Home\n"
          "WPA2:5180 MHz:70:"
        + full
        + ":Home\n"
          "WPA1 WPA2:2412 MHz:60:____:Cafe:Guest:5G\n"
          "WEP:5745 MHz:50:**  :Old\n"
          ":6115 MHz:40::Open\n"
          "WPA3:5910 MHz:30:*:Odd\n"
          "WPA2:2437 MHz:80:"
        + three
        + ":Home\n"
          "WPA2:2437 MHz:x:**:NoSignal\n"
          "WPA2:2437 MHz:10:**:\n"
          "WPA2:2412 MHz:20:  ** *:Stars\n"
          "short:line\n";
    std::vector<Target::AccessPoint> points;
    const std::string log = Testing::captureLog([&] { points = Target::WiFi::parseAccessPoints(16, output); });
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(7u, points.size());
    struct Expected {
        const char* ssid;
        int security;
        unsigned signal;
        unsigned bars;
        int band;
    };
    // Home is there twice because its bands differ. WPA3 is reported as WPA, an empty security
    // column as open, and the unknown band does not remove its entry.
    const Expected expected[] = {
        {"Home", Target::WPA, 80, 3, Target::BAND_2_4},          {"Home", Target::WPA, 70, 4, Target::BAND_5},
        {"Cafe:Guest:5G", Target::WPA, 60, 0, Target::BAND_2_4}, {"Old", Target::WEP, 50, 2, Target::BAND_5},
        {"Open", Target::OPEN, 40, 0, Target::BAND_6},           {"Odd", Target::WPA, 30, 1, Target::BAND_UNKNOWN},
        {"Stars", Target::WPA, 20, 4, Target::BAND_2_4},
    };
    for (size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(expected[i].ssid);
        EXPECT_EQ(expected[i].ssid, points[i].ssid);
        EXPECT_EQ(expected[i].security, points[i].security);
        EXPECT_EQ(expected[i].signal, points[i].signal);
        EXPECT_EQ(expected[i].bars, points[i].bars);
        EXPECT_EQ(expected[i].band, points[i].band);
    }
    EXPECT_NE(std::string::npos, log.find("Unknown frequency band: 5910 MHz")) << log;
    // The limit holds even though more usable lines follow.
    EXPECT_EQ(2u, Target::WiFi::parseAccessPoints(2, output).size());

    Target target(settingsFor(mCanned));
    Target::WiFi wifi(&target, "wlan0");
    mCanned.answer({"-t", "-f", "GENERAL.STATE", "d", "show", "wlan0"}, "GENERAL.STATE:30 (disconnected)\n");
    mCanned.answer(
        {"--terse", "--escape", "no", "-f", "SECURITY,FREQ,SIGNAL,BARS,SSID", "d", "wifi", "list", "--rescan", "auto"},
        output);
    Testing::captureLog([&] { EXPECT_EQ(0, wifi.scan(12, points)); });
    // The parser itself returns seven from this text; scan() then folds the two entries of Home
    // into one, which leaves six.
    EXPECT_EQ(6u, points.size()) << "one network on two bands is listed once";
}

TEST_F(DeviceTest, FrequencyBands)
{
    EXPECT_EQ(Target::BAND_2_4, Target::WiFi::bandFromFrequency("2412 MHz"));
    EXPECT_EQ(Target::BAND_5, Target::WiFi::bandFromFrequency("5745 MHz"));
    EXPECT_EQ(Target::BAND_6, Target::WiFi::bandFromFrequency("6115 MHz"));
    const std::string log = Testing::captureLog([] {
        EXPECT_EQ(Target::BAND_UNKNOWN, Target::WiFi::bandFromFrequency("5910 MHz"));
        // A number without its unit is not accepted, although 2412 with MHz is a known frequency.
        EXPECT_EQ(Target::BAND_UNKNOWN, Target::WiFi::bandFromFrequency("2412"));
    });
    EXPECT_NE(std::string::npos, log.find("Unknown frequency band: 5910 MHz"));
    EXPECT_NE(std::string::npos, log.find("Failed to parse 2412 for frequency"));
}

// Station join: every text reaches nmcli as one argument, the key only
// through descriptor 3, and nothing of it reaches a log.
TEST_F(DeviceTest, StationJoinKeepsTextsWholeAndTheKeyOffTheCommandLine)
{
    Target target(settingsFor(mCanned));
    Target::WiFi wifi(&target, "wlan0");
    const std::string ssid = "lab$(touch /tmp/pwned)\"x";
    const std::string password = "p\"a$s 'w\\d";
    mCanned.answer({"-t", "-f", "GENERAL.STATE", "d", "show", "wlan0"}, "GENERAL.STATE:30 (disconnected)\n");
    // Deleting a profile of the same name fails, as it does on a first join, and must not stop the
    // join.
    mCanned.answer({"c", "delete", ssid}, "Error: unknown connection", STATUS_FAILED);
    mCanned.answer({"c", "add", "type", "wifi", "wifi.hidden", "yes", "con-name", ssid, "ifname", "wlan0", "ssid", ssid,
                    "wifi-sec.key-mgmt", "wpa-psk"},
                   "Connection added\n");
    // Asked for without escaping and with the type first, so what follows the first colon is the
    // name, further colons included.
    mCanned.answer({"-t", "-e", "no", "-f", "type,name", "c", "show"},
                   "802-11-wireless:" + ssid + "\n802-11-wireless:Old:Net\n802-3-ethernet:Wired\n");
    mCanned.answer({"c", "delete", "Old:Net"}, "deleted\n");
    mCanned.answer({"-w", "20", "c", "up", ssid, "passwd-file", "/dev/fd/3"}, "activated\n");
    int mode = 0, security = Target::WPA;
    // The most talkative level used here, so a password in a debug message would be caught as
    // well.
    setLogLevel(7);
    const std::string log = Testing::captureLog(
        [&] { EXPECT_EQ(0, wifi.connectAccessPoint(mode, ssid, password, security)); });
    setLogLevel(4);
    EXPECT_EQ(std::string::npos, log.find(password)) << log;
    EXPECT_NE(0, access("/tmp/pwned", F_OK));
    const auto runs = mCanned.runs();
    // Checked before runs.back(), which has no meaning on an empty list.
    ASSERT_GE(runs.size(), 6u);
    const auto& up = runs.back();
    EXPECT_EQ((Args{"-w", "20", "c", "up", ssid, "passwd-file", "/dev/fd/3"}), up.first);
    // The line nmcli reads from the descriptor: the property's name, a colon, the password exactly
    // as given and a line end.
    EXPECT_EQ("802-11-wireless-security.psk:" + password + "\n", up.second);
    bool deletedOther = false, deletedWired = false;
    for (const auto& [arguments, secret] : runs) {
        for (const std::string& argument : arguments)
            EXPECT_EQ(std::string::npos, argument.find(password));
        // The comparison binds tighter than the assignment, so the flag stays true once a single
        // run has matched.
        deletedOther |= arguments == Args{"c", "delete", "Old:Net"};
        // The wired profile is in the same listing and must survive, so the clean-up has to go by
        // type.
        deletedWired |= arguments == Args{"c", "delete", "Wired"};
    }
    EXPECT_TRUE(deletedOther);
    EXPECT_FALSE(deletedWired);
}

TEST_F(DeviceTest, OptionLikeNamesAreRefusedBeforeNmcliRuns)
{
    Target target(settingsFor(mCanned));
    Target::WiFi wifi(&target, "wlan0");
    int mode = 0, security = Target::OPEN;
    // Taken after construction and compared below, to show that the refusals came before any
    // command and not from nmcli's answer.
    const size_t before = mCanned.runs().size();
    const std::string log = Testing::captureLog([&] {
        EXPECT_EQ(Target::FAILED_INVALID_PARAMETER, wifi.connectAccessPoint(mode, "--help", "", security));
        // Calls join() directly for both modes, past the check in connectAccessPoint(), so join()
        // has to refuse the name itself.
        for (int joined : {int(Target::WiFi::STATION), int(Target::WiFi::ACCESS_POINT)})
            EXPECT_EQ(Target::FAILED_INVALID_PARAMETER, wifi.join(joined, "-x", "password1", security)) << joined;
        EXPECT_EQ(STATUS_INVALID_PARAMETER, wifi.deleteConnection("-x"));
        EXPECT_EQ(Target::FAILED_INVALID_PARAMETER, wifi.connectionUp("-w"));
    });
    EXPECT_EQ(before, mCanned.runs().size());
    EXPECT_NE(std::string::npos, log.find("which nmcli would read as an option: refused")) << log;
    // The assignment yields the variable itself, which can bind to the reference parameter. It
    // also leaves security at WPA for the next line, where the empty name is what fails.
    EXPECT_EQ(Target::FAILED_PARAMETERS_NOT_GIVEN, wifi.connectAccessPoint(mode, "Net", "", security = Target::WPA));
    EXPECT_EQ(Target::FAILED_PARAMETERS_NOT_GIVEN, wifi.connectAccessPoint(mode, "", "pw", security));
}

TEST_F(DeviceTest, ActivationFailuresAreClassified)
{
    Target target(settingsFor(mCanned));
    Target::Device device(&target, "wlan0", Target::Device::WIFI);
    struct Row {
        std::string output;
        int expected;
    };
    // The outcome is read from nmcli's wording, since the status is the same failure in each row.
    // Secrets that were required but not provided count as an invalid parameter, and unknown
    // wording falls to FAILED_OTHERS.
    const Row rows[] = {
        {"Error: Connection activation failed: Timeout expired", Target::FAILED_TIMEOUT},
        {"Error: Secrets were required, but not provided", Target::FAILED_INVALID_PARAMETER},
        {"Error: No network with SSID 'x' found", Target::FAILED_SSID_NOT_FOUND},
        {"Error: something else", Target::FAILED_OTHERS},
    };
    for (const Row& row : rows) {
        // With no password given, the command has no passwd-file part.
        mCanned.answer({"-w", "20", "c", "up", "Net"}, row.output, STATUS_FAILED);
        Testing::captureLog([&] { EXPECT_EQ(row.expected, device.connectionUp("Net")) << row.output; });
    }
}

TEST_F(DeviceTest, WiredConfigurationCommandLines)
{
    // Both profiles belong to eth0, so the interface alone does not decide; the one ending in .ll
    // must be passed over.
    mCanned.answer({"--terse", "c", "show"},
                   "eth0-wired:uuid:802-3-ethernet:eth0\neth0.ll:uuid2:802-3-ethernet:eth0\n");
    mCanned.answer({"--terse", "c", "show", "eth0-wired"},
                   "connection.id:eth0-wired\nconnection.interface-name:eth0\n");
    mCanned.answer({"--terse", "c", "show", "eth0.ll"}, "connection.interface-name:eth0\n");
    mCanned.answer({"-t", "-f", "GENERAL.STATE", "d", "show", "eth0"}, "GENERAL.STATE:100 (connected)\n");
    const Args manual{"c",           "mod",          "eth0-wired",      "ipv4.method",
                      "manual",      "ipv4.address", "192.168.1.10/24", "ipv4.gateway",
                      "192.168.1.1", "+ipv4.dns",    "192.168.1.1"};
    // Returning to the automatic method passes empty texts to clear the fixed address and gateway.
    const Args automatic{"c", "mod", "eth0-wired", "ipv4.method", "auto", "ipv4.address", "", "ipv4.gateway", ""};
    mCanned.answer(manual, "");
    mCanned.answer(automatic, "");
    mCanned.answer({"-w", "20", "c", "up", "eth0-wired"}, "activated\n");
    Target target(settingsFor(mCanned));
    // Held by pointer because the device is constructed inside the capture but used after it.
    std::unique_ptr<Target::Ethernet> wired;
    // The constructor already looks for the profile, so the listings above have to be in place by
    // now.
    Testing::captureLog([&] { wired = std::make_unique<Target::Ethernet>(&target, "eth0"); });
    EXPECT_EQ("eth0-wired", wired->connection());
    Testing::captureLog([&] {
        EXPECT_EQ(0,
                  wired->setIPv4Config(Target::Device::MANUAL, Network::IPv4::Address("192.168.1.10"),
                                       Network::IPv4::Address("255.255.255.0"), Network::IPv4::Address("192.168.1.1")));
        EXPECT_EQ(0, wired->setIPv4Config(Target::Device::AUTO, {}, {}, {}));
        EXPECT_EQ(Target::FAILED_INVALID_PARAMETER, wired->setIPv4Config(5, {}, {}, {}));
    });
    int modified = 0, manualRuns = 0, autoRuns = 0;
    for (const auto& [arguments, secret] : mCanned.runs()) {
        // The size is tested first, since shorter runs have no third argument to look at.
        modified += arguments.size() > 3 && arguments[0] == "c" && arguments[1] == "mod" && arguments[2] == "eth0.ll";
        manualRuns += arguments == manual;
        autoRuns += arguments == automatic;
    }
    EXPECT_EQ(0, modified) << "the .ll profile is never touched";
    // Exactly one run each also shows that the refused method 5 did not issue either command.
    EXPECT_EQ(1, manualRuns);
    EXPECT_EQ(1, autoRuns);
}

TEST_F(DeviceTest, DiscoveryKeepsOneWiredDeviceAndEveryWireless)
{
    // Called while the test thread looks at the same members, hence the lock in each method and
    // around each read.
    struct Observer : Target::DeviceUpdatedEventObserver {
        std::mutex mutex;
        std::vector<int> types;
        int lists = 0;
        void onDeviceListUpdated() override
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++lists;
        }
        void onDeviceUpdated(int type, const std::uint64_t&) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            types.push_back(type);
        }
    };
    struct Row {
        const char* label;
        std::string status;
        std::vector<std::string> names;
    };
    // eth3 wins over eth0, but with eth0 and eth1 neither is kept. A single wired device is taken
    // whatever its name, and loopback and bridge entries are ignored.
    const Row rows[] = {
        {"eth0 and eth3",
         "eth0:ethernet:connected:a\neth3:ethernet:connected:b\nwlan0:wifi:disconnected:--\n",
         {"eth3", "wlan0"}},
        {"eth0 and eth1",
         "eth0:ethernet:connected:a\neth1:ethernet:connected:b\nwlan0:wifi:disconnected:--\n",
         {"wlan0"}},
        {"one wired device of any name",
         "enp3s0:ethernet:connected:a\nlo:loopback:unmanaged:--\nbr0:bridge:connected:x\n",
         {"enp3s0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A new set of answers for each row, declared before the target so that it outlives the
        // runner's reference to it.
        Canned canned;
        auto settings = settingsFor(canned);
        settings.mock = "TRUE"; // only "true" selects the simulated devices
        Observer observer;
        // Until the observer is in place NetworkManager is not running: nmcli
        // fails with nothing on its output (its error goes to stderr), so the
        // discovery that the target starts at once keeps waiting. The runner's
        // catch-all answer would read as a daemon with no devices.
        const Args status{"-w", "1", "--terse", "d", "status"};
        canned.answer(status, "", STATUS_FAILED);
        std::string log = Testing::captureLog([&] {
            Target target(settings);
            target.mDeviceUpdatedEventObserver = &observer;
            // Only now can discovery succeed. With this line before the previous one, the list
            // could be complete before anyone was listening, and the wait below would run out.
            canned.answer(status, row.status);
            ASSERT_TRUE(Testing::waitUntil([&] {
                std::lock_guard<std::mutex> lock(observer.mutex);
                return observer.lists == 1;
            }));
            // Detached before the target is taken down, so that nothing more is reported to the
            // observer.
            target.mDeviceUpdatedEventObserver = nullptr;
            std::vector<std::string> names;
            for (const auto& device : target.devices())
                names.push_back(device->name());
            EXPECT_EQ(row.names, names);
        });
        std::lock_guard<std::mutex> lock(observer.mutex);
        // One update for each device kept, so a dropped interface must not be announced either.
        EXPECT_EQ(row.names.size(), observer.types.size());
    }
}

} // namespace
