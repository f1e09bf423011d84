// The network handler on a real router against the co-processor simulator:
// with a stateful stand-in nmcli first on PATH (its argument log is the
// command-line table), and with the simulated devices.
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "message_router/ipi_driver.h"
#include "message_router/message_catalogue.h"
#include "message_router/router.h"
#include "network/handler.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_directory.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using nlohmann::json;

// A shell that got hold of this name would run the touch and leave /tmp/pwned behind, which the
// tests look for. The quote would also break a carelessly quoted argument.
const std::string kSsid = "lab$(touch /tmp/pwned)\"x";
// Holds both kinds of quote, a dollar sign, a blank and a backslash, so a round of quoting or
// unescaping anywhere on the way would change it.
const std::string kPassword = "se\"cr$et' pa\\ss";

// Gives an empty string when the file does not exist; argvLog() relies on this when no nmcli has
// run.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class NetworkComponentTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(mTemp.path().empty());
        mkdir((mTemp.path() + "/bin").c_str(), 0755);
        mkdir((mTemp.path() + "/state").c_str(), 0755);
        // VELTRA_SOURCE_DIR must be set in the environment, since a std::string cannot be built
        // from a null pointer.
        const std::string fake = std::string(getenv("VELTRA_SOURCE_DIR")) + "/lib/network/testing/fake_nmcli.py";
        const std::string wrapper = mTemp.path() + "/bin/nmcli";
        // The state directory goes in front of the caller's arguments. The quoted "$@" keeps each
        // argument whole, empty ones included, and exec lets the script inherit descriptor 3 and
        // hand its exit status straight back.
        std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/python3 " << fake << " " << mTemp.path()
                               << "/state \"$@\"\n";
        chmod(wrapper.c_str(), 0755);
        // PATH belongs to the whole process, so the old value is kept for TearDown() to restore;
        // otherwise later tests would still find this wrapper.
        mPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (mTemp.path() + "/bin:" + mPath).c_str(), 1);
        for (const char* iface : {"eth0", "wlan0"}) {
            mkdir((mTemp.path() + "/net/").c_str(), 0755);
            mkdir((mTemp.path() + "/net/" + iface).c_str(), 0755);
        }
        std::ofstream(mTemp.path() + "/net/eth0/address") << "00:11:22:33:44:55\n";
        std::ofstream(mTemp.path() + "/net/wlan0/address") << "66:77:88:99:aa:bb\n";
        // Stands in for the deferred-enable script and appends its arguments to a log, so a test
        // can compare the exact command line.
        const std::string script = mTemp.path() + "/deferred-enable";
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << mTemp.path() << "/deferred.log\n";
        chmod(script.c_str(), 0755);

        json state;
        state["devices"] = {{"eth0", {{"type", "ethernet"}, {"state", 30}, {"connection", ""}}},
                            {"wlan0", {{"type", "wifi"}, {"state", 30}, {"connection", ""}}}};
        // The second profile has a colon in its name, the separator of nmcli's terse output, so
        // deleting it by name works only if the name is read back whole.
        state["profiles"] = {{"eth0-wired", {{"type", "802-3-ethernet"}, {"iface", "eth0"}, {"method", "auto"}}},
                             {"Old:Net", {{"type", "802-11-wireless"}, {"iface", "wlan0"}, {"ssid", "Old:Net"}}}};
        state["networks"] = {{{"ssid", kSsid},
                              {"security", "WPA2"},
                              {"freq", "2437 MHz"},
                              {"signal", 77},
                              {"bars", "\xE2\x96\x82\xE2\x96\x84\xE2\x96\x86_"},
                              {"psk", kPassword},
                              {"address", "192.168.8.60/24"},
                              {"gateway", "192.168.8.1"}},
                             {{"ssid", "Cafe"}, {"security", ""}, {"freq", "5180 MHz"}, {"signal", 40}}};
        state["dhcp"] = {"192.168.50.20/24", "192.168.50.1"};
        std::ofstream(mTemp.path() + "/state/state.json") << state.dump(1);

        if (simulated()) {
            // The settings pick up the variable while they are constructed, so it is set just
            // around that line and cannot leak into a later test.
            setenv("NETWORK_DEVICE_MOCK", "true", 1);
            mSettings = Network::TargetSettings();
            unsetenv("NETWORK_DEVICE_MOCK");
            mSettings.mockScan = mSettings.mockJoin = 10ms;
        } else {
            // Written explicitly so that a NETWORK_DEVICE_MOCK in the developer's own environment
            // cannot switch these tests to the simulated devices.
            mSettings.mock = "";
        }
        mSettings.sysClassNet = mTemp.path() + "/net";
        mSettings.deferredEnable = script;
        mSettings.deferredEnablePause = 10ms;
        mSettings.discoveryRetry = 50ms;
        mSettings.leaveAccessPoint = 10ms;
        start();
    }
    // Asked from SetUp(), which runs after construction is complete, so the override of a derived
    // fixture takes effect.
    virtual bool simulated() const { return false; }

    // Builds from the outside in: the simulator that owns the channel path, the main thread, the
    // interface on that thread's dispatcher, then the network thread and its handler. It ends by
    // waiting for the connection, so no test sends before the link is up.
    void start()
    {
        mChannel = mTemp.path() + "/copro_comms_ctrl";
        mSimulator = std::make_unique<Copro::Simulator>(mChannel);
        mMain = std::make_unique<DispatcherThread>("kormax");
        mInterface = std::make_unique<IpiInterface>(mChannel.c_str(), &mMain->dispatcher());
        // As in kormax: the router has its interface before any handler
        // thread can send.
        mRouter.setInterface(mInterface.get());
        mNetworkThread = std::make_unique<DispatcherThread>("network");
        // A tick every 3 s: each one runs several nmcli queries, which must leave
        // room for the requests on a loaded machine.
        mHandler = std::make_unique<Network::Handler>(mRouter, &mNetworkThread->dispatcher(), 3, mSettings);
        mHandler->networkState = [this](bool connected) {
            // The callback and the test body run on different threads, and both touch mStates.
            std::lock_guard<std::mutex> lock(mMutex);
            mStates.push_back(connected);
        };
        mInterface->drain();
        mInterface->start();
        ASSERT_TRUE(mSimulator->waitForConnections(1));
    }

    void TearDown() override
    {
        // Takes down in the reverse order of start(), because the handler uses the network
        // thread's dispatcher and the interface uses the main thread's. Ending a thread first
        // would leave its user with a dangling dispatcher.
        mHandler.reset();
        mNetworkThread.reset();
        mInterface.reset();
        mMain.reset();
        mSimulator.reset();
        setenv("PATH", mPath.c_str(), 1);
    }

    // The reply to a request sent now, on its own id.
    std::vector<uint32_t> request(uint16_t id, const std::vector<uint32_t>& words, std::chrono::milliseconds wait = 90s)
    {
        // Counted before sending, so that an earlier reply with the same id is not mistaken for
        // this one. Taking the count afterwards could skip a fast reply.
        const size_t before = mSimulator->sentCount();
        mSimulator->send(id, words);
        std::vector<uint32_t> answer;
        Testing::waitUntil(
            [&] {
                // A fresh copy on each poll, as messages keep arriving meanwhile. Without bit 0x80
                // in its flags a message with the same id is passed over.
                const auto sent = mSimulator->sent();
                for (size_t i = before; i < sent.size(); ++i)
                    if (sent[i].id == id && (sent[i].flags & 0x80)) {
                        answer.assign(sent[i].words.begin(), sent[i].words.end());
                        return true;
                    }
                return false;
            },
            wait);
        // Empty when the wait ran out, so callers should check the size before they index into it.
        return answer;
    }
    // A buffer message; the buffer's bytes once the program gave it back.
    template <class T>
    T buffer(uint16_t id, const T& payload)
    {
        // The record travels as raw bytes, so T must be a plain, trivially copyable structure.
        const uint32_t key = mSimulator->sendBuffer(id, {}, &payload, sizeof payload);
        // Zeroed first: if no key was given, or the buffer did not come back in time, the caller
        // gets an all-zero record and not stale data.
        T back{};
        if (key && mSimulator->waitForReturn(key, 90s)) {
            const auto bytes = mSimulator->readBuffer(key, 0, sizeof back);
            memcpy(&back, bytes.data(), std::min(bytes.size(), sizeof back));
        }
        return back;
    }
    std::vector<Args> argvLog()
    {
        std::vector<Args> runs;
        // Each line is one run, written as a JSON array, so argument boundaries survive even when
        // an argument has blanks, quotes or is empty.
        std::istringstream in(readAll(mTemp.path() + "/state/argv.log"));
        for (std::string line; std::getline(in, line);)
            runs.push_back(json::parse(line).get<Args>());
        return runs;
    }
    // Compares the whole argument vector: an additional, absent or reordered argument is no match.
    bool ran(const Args& arguments)
    {
        for (const Args& run : argvLog())
            if (run == arguments)
                return true;
        return false;
    }
    std::vector<bool> states()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStates;
    }

    // Declared first and so destroyed last, after the objects that use paths inside it.
    Testing::TempDirectory mTemp{"network-component"};
    std::string mPath;
    Network::TargetSettings mSettings;
    std::string mChannel;
    std::unique_ptr<Copro::Simulator> mSimulator;
    std::unique_ptr<DispatcherThread> mMain;
    Router mRouter;
    std::unique_ptr<IpiInterface> mInterface;
    std::unique_ptr<DispatcherThread> mNetworkThread;
    std::unique_ptr<Network::Handler> mHandler;
    std::mutex mMutex;
    std::vector<bool> mStates;
};

TEST_F(NetworkComponentTest, NotifyAvailableRunsTheScriptAndReportsTheDevices)
{
    // Marks where this request's messages begin, so the search for notices below leaves out
    // anything sent earlier.
    const size_t before = mSimulator->sentCount();
    // MAC 00:11:22:33:44:55 least significant byte first, and the xdma flag.
    const auto answer = request(CoproCtrl::NETWORK_NOTIFY_AVAILABLE, {0, 0x22334455u, 0x0011, 1});
    ASSERT_EQ(std::vector<uint32_t>({0, 0, 0, 0, 0, 0, 0}), answer);
    EXPECT_EQ("--syslog --mac 00:11:22:33:44:55 --xdma\n", readAll(mTemp.path() + "/deferred.log"));
    std::vector<std::vector<uint32_t>> notices;
    const auto sent = mSimulator->sent();
    for (size_t i = before; i < sent.size(); ++i)
        if (sent[i].id == CoproCtrl::NETWORK_NOTICE)
            notices.push_back({sent[i].words[0], sent[i].words[1], sent[i].words[2]});
    // One notice for each device: 0 leads the wired one and 1 the wireless one.
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ((std::vector<uint32_t>{0, 0x22334455u, 0x0011}), notices[0]) << "eth0, with its MAC";
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 0}), notices[1]) << "wlan0, MAC read later";
    EXPECT_TRUE(ran({"-w", "1", "--terse", "d", "status"}));
}

TEST_F(NetworkComponentTest, WiredConfigurationAndStatus)
{
    // Discovery first: the deferred-enable request.
    ASSERT_FALSE(request(CoproCtrl::NETWORK_NOTIFY_AVAILABLE, {0, 0, 0, 0}).empty());
    const auto answer = request(CoproCtrl::NETWORK_ETH_CONFIG, {1, 1, 0xC0A8010A, 0xFFFFFF00, 0xC0A80101, 9});
    // Stops here on a timed-out request, whose empty answer must not be indexed.
    ASSERT_EQ(7u, answer.size());
    EXPECT_EQ(0u, answer[5]);
    EXPECT_EQ(0xC0A8010Au, answer[2]);
    EXPECT_TRUE(ran({"c", "mod", "eth0-wired", "ipv4.method", "manual", "ipv4.address", "192.168.1.10/24",
                     "ipv4.gateway", "192.168.1.1", "+ipv4.dns", "192.168.1.1"}));
    EXPECT_TRUE(ran({"-w", "20", "c", "up", "eth0-wired"}));
    const auto status = request(CoproCtrl::NETWORK_ETH_STATUS, {0, 0, 0, 0, 0});
    EXPECT_EQ((std::vector<uint32_t>{3, 0xC0A8010A, 0xFFFFFF00, 0xC0A80101, 1, 0, 0}), status);
    // The connected state comes from the periodic tick and not from the request, so it has to be
    // waited for.
    ASSERT_TRUE(Testing::waitUntil([&] { return !states().empty(); }, 60s));
    EXPECT_TRUE(states()[0]) << "the tick reports the network as connected";

    // Back to DHCP: the addresses DHCP gave come back in the answer.
    const auto dhcp = request(CoproCtrl::NETWORK_ETH_CONFIG, {1, 0, 0, 0, 0, 0});
    EXPECT_EQ(0u, dhcp[5]);
    EXPECT_EQ(0xC0A83214u, dhcp[2]);
    // The empty strings are arguments in their own right and clear the manual address and gateway.
    // Dropping them would shift the command's remaining words.
    EXPECT_TRUE(ran({"c", "mod", "eth0-wired", "ipv4.method", "auto", "ipv4.address", "", "ipv4.gateway", ""}));
}

TEST_F(NetworkComponentTest, HostileSsidAndPasswordReachNmcliWhole)
{
    ASSERT_FALSE(request(CoproCtrl::NETWORK_NOTIFY_AVAILABLE, {0, 0, 0, 0}).empty());
    // Zeroed, because the copies below bring no terminator along; the zero bytes after each text
    // end it.
    Network::msg_network_wifi_select select{};
    memcpy(select.ssid, kSsid.data(), kSsid.size());
    memcpy(select.password, kPassword.data(), kPassword.size());
    select.security = 1;
    Testing::LogCapture capture;
    // At level 7 a password written by a debug message would show up too. The capture starts
    // before the raise and spans both selecting and connecting.
    setLogLevel(7);
    const auto back = buffer(CoproCtrl::NETWORK_WIFI_SELECT, select);
    EXPECT_EQ(0, memcmp(&back, &select, sizeof select)) << "the record goes back as received";
    const auto connect = request(CoproCtrl::NETWORK_WIFI_CONNECT, {1, 0, 0, 0, 0});
    setLogLevel(4);
    const std::string log = capture.take();
    ASSERT_EQ(7u, connect.size());
    EXPECT_EQ(0u, connect[1]) << log;
    EXPECT_EQ(77u, connect[2]);
    EXPECT_EQ(3u, connect[3]);
    EXPECT_EQ(0xC0A8083Cu, connect[4]);
    // access() returns 0 only if the file exists, so a nonzero result means that no shell ran the
    // name.
    EXPECT_NE(0, access("/tmp/pwned", F_OK));
    EXPECT_EQ(std::string::npos, log.find(kPassword)) << "no password in a log";
    // Shows that the line about the password was really logged; without it the check above could
    // pass because nothing was written.
    EXPECT_NE(std::string::npos, log.find("PW: <omitted>"));
    EXPECT_TRUE(ran({"c", "add", "type", "wifi", "wifi.hidden", "yes", "con-name", kSsid, "ifname", "wlan0", "ssid",
                     kSsid, "wifi-sec.key-mgmt", "wpa-psk"}));
    // The command line names only a descriptor; the key is read from there.
    EXPECT_TRUE(ran({"-w", "20", "c", "up", kSsid, "passwd-file", "/dev/fd/3"}));
    EXPECT_TRUE(ran({"c", "delete", "Old:Net"})) << "other wireless profiles go";
    for (const Args& run : argvLog())
        for (const std::string& argument : run)
            EXPECT_EQ(std::string::npos, argument.find(kPassword)) << "the key never on a command line";

    // The Wi-Fi status, read from the cache into the co-processor's buffer.
    Network::WiFiStatusRecord record{};
    // A filler that no expected value has, so a field the handler leaves alone fails its check
    // where a zeroed record might pass.
    memset(&record, 0xEE, sizeof record);
    const auto status = buffer(CoproCtrl::NETWORK_WIFI_STATUS, record);
    EXPECT_EQ(0, status.notConnected);
    EXPECT_EQ(77, status.signal);
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end.
    EXPECT_EQ(kSsid, std::string(status.ssid, strnlen(status.ssid, sizeof status.ssid)));
    EXPECT_EQ(0xC0A8083Cu, status.address);

    // The scan list.
    Network::AccessPointList list{};
    list = buffer(CoproCtrl::NETWORK_ACCESS_POINTS, list);
    EXPECT_EQ(0, list.failed);
    EXPECT_EQ(2, list.count);
    EXPECT_EQ(kSsid, std::string(list.entries[0].ssid));
    // 1 for the WPA2 network, and 0 below for the one with an empty security column.
    EXPECT_EQ(1, list.entries[0].security);
    EXPECT_EQ("Cafe", std::string(list.entries[1].ssid));
    EXPECT_EQ(0, list.entries[1].security);
}

TEST_F(NetworkComponentTest, ConnectFailuresGiveTheirCodes)
{
    ASSERT_FALSE(request(CoproCtrl::NETWORK_NOTIFY_AVAILABLE, {0, 0, 0, 0}).empty());
    // Connecting before any selection must fail by itself; the rows below cannot show this,
    // because each selects a network first.
    const auto none = request(CoproCtrl::NETWORK_WIFI_CONNECT, {1, 0, 0, 0, 0});
    EXPECT_EQ(2u, none[1]) << "no network selected";

    struct Row {
        const char* label;
        std::string ssid;
        std::string password;
        uint32_t code;
    };
    // The codes are those after translation: 5 stands for outcome 6 of the target and 4 for
    // outcome 4, as the table in OutcomeCodes shows.
    const Row rows[] = {
        {"no such network", "Elsewhere", "password1", 5},
        {"wrong key", kSsid, "wrong-key", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Made anew for each row, so the longer texts of one row leave no tail behind a shorter
        // one in the next.
        Network::msg_network_wifi_select select{};
        memcpy(select.ssid, row.ssid.data(), row.ssid.size());
        memcpy(select.password, row.password.data(), row.password.size());
        select.security = 1;
        buffer(CoproCtrl::NETWORK_WIFI_SELECT, select);
        const auto answer = request(CoproCtrl::NETWORK_WIFI_CONNECT, {1, 0, 0, 0, 0});
        ASSERT_EQ(7u, answer.size());
        EXPECT_EQ(row.code, answer[1]);
    }
}

// NETWORK_DEVICE_MOCK=true: the simulated devices; the stand-in nmcli stays
// first on PATH so that nothing reaches a real NetworkManager.
class MockNetworkTest : public NetworkComponentTest {
protected:
    bool simulated() const override { return true; }
};

TEST_F(MockNetworkTest, SimulatedDevicesEndToEnd)
{
    // No availability request comes first, unlike in the tests with nmcli: the simulated devices
    // need no discovery.
    Network::msg_network_wifi_select select{};
    strcpy(select.ssid, "veltra enterprise");
    strcpy(select.password, "anything");
    select.security = 1;
    buffer(CoproCtrl::NETWORK_WIFI_SELECT, select);
    const auto connect = request(CoproCtrl::NETWORK_WIFI_CONNECT, {1, 0, 0, 0, 0});
    ASSERT_EQ(7u, connect.size());
    // 0 for success, signal 95, no bars, and 0xC0A80867, which is 192.168.8.103.
    EXPECT_EQ((std::vector<uint32_t>{0, 95, 0, 0xC0A80867}),
              std::vector<uint32_t>(connect.begin() + 1, connect.begin() + 5));

    const auto eth = request(CoproCtrl::NETWORK_ETH_CONFIG, {1, 0, 0, 0, 0, 0});
    EXPECT_EQ((std::vector<uint32_t>{0x0A2A0065, 0xFFFFFF00, 0x0A2A0001, 0}),
              std::vector<uint32_t>(eth.begin() + 2, eth.begin() + 6));
    const auto status = request(CoproCtrl::NETWORK_ETH_STATUS, {0, 0, 0, 0, 0});
    EXPECT_EQ(3u, status[0]);

    Network::AccessPointList list{};
    list = buffer(CoproCtrl::NETWORK_ACCESS_POINTS, list);
    EXPECT_EQ(8, list.count);
    EXPECT_EQ("veltra enterprise", std::string(list.entries[0].ssid));
    // Meaningful because the recording wrapper is first on PATH here as well: a run of nmcli would
    // have left a line in the log.
    EXPECT_TRUE(argvLog().empty()) << "the simulated devices ran no nmcli";
}

} // namespace
