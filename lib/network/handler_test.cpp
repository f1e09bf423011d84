// The network handler's status side on canned nmcli answers: the caches,
// the network-state calls of the tick, the cable recovery and the Wi-Fi
// wish that a status read may not override.
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "message_router/message_catalogue.h"
#include "message_router/testing/recording_router.h"
#include "network/handler.h"
#include "util/testing/log_capture.h"

namespace {

using Args = std::vector<std::string>;
using Network::Handler;

// nmcli as a table that the test changes as it goes.
class Network_ {
public:
    // Stores or replaces the answer for one exact argument list, so a test can change the network
    // between steps. The lock is needed because the handler runs commands on other threads while
    // the test edits the table.
    void set(const Args& arguments, std::string output, StatusT status = STATUS_OK)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswers[arguments] = {std::move(output), status};
    }
    // Scripts both queries about one device: device("eth0", 100, "wired") answers
    // GENERAL.STATE:100 (x) and GENERAL.CONNECTION:wired. Without a connection name the second
    // value is empty.
    void device(const std::string& name, int state, const std::string& connection = "")
    {
        set({"-t", "-f", "GENERAL.STATE", "d", "show", name}, "GENERAL.STATE:" + std::to_string(state) + " (x)\n");
        set({"-t", "-f", "GENERAL.CONNECTION", "d", "show", name}, "GENERAL.CONNECTION:" + connection + "\n");
    }
    std::pair<std::string, StatusT> run(const ProgramRun& run)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Drops the program name, so the table's keys and the recorded runs hold arguments alone.
        const Args arguments(run.argv.begin() + 1, run.argv.end());
        mRuns.push_back(arguments);
        auto found = mAnswers.find(arguments);
        // A command without an entry is still recorded and then fails, so a test has to script
        // each command that it needs to succeed.
        return found == mAnswers.end() ? std::make_pair(std::string("Error"), STATUS_FAILED) : found->second;
    }
    int count(const Args& arguments)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (const Args& run : mRuns)
            n += run == arguments;
        return n;
    }

private:
    std::mutex mMutex;
    std::map<Args, std::pair<std::string, StatusT>> mAnswers;
    std::vector<Args> mRuns;
};

class HandlerTest : public testing::Test {
protected:
    void SetUp() override
    {
        mNet.set({"-w", "1", "--terse", "d", "status"}, "eth0:ethernet:connected:wired\nwlan0:wifi:disconnected:--\n");
        mNet.set({"--terse", "c", "show"}, "wired:u:802-3-ethernet:eth0\n");
        mNet.set({"--terse", "c", "show", "wired"}, "connection.interface-name:eth0\n");
        mNet.set({"--terse", "-f", "ipv4,IP4", "c", "show", "wired"},
                 "ipv4.method:auto\nIP4.ADDRESS[1]:192.168.50.20/24\nIP4.GATEWAY:192.168.50.1\n");
        mNet.set({"-t", "c", "show"}, "wired:u:802-3-ethernet:eth0\nhome:v:802-11-wireless:\n");
        mNet.device("eth0", 30);
        mNet.device("wlan0", 30);
        Network::TargetSettings settings;
        settings.mock = "";
        settings.sysClassNet = "/nonexistent";
        settings.macRetry = std::chrono::milliseconds(1);
        settings.runner = [this](const ProgramRun& run) { return mNet.run(run); };
        // A tick period of 60 seconds keeps the timed tick out of the way; the tests call onTick
        // themselves and decide what changes between two ticks.
        mHandler = std::make_unique<Handler>(mRouter, &mThread.dispatcher(), 60, settings);
        mHandler->networkState = [this](bool connected) { mStates.push_back(connected); };
        // The first discovery makes the devices.
        ASSERT_TRUE(Testing::waitUntil([&] { return mHandler->target().devices().size() == 2; }));
    }
    void onThread(const std::function<void()>& call) { Testing::onLoop(mThread, call); }
    std::vector<uint32_t> ethStatus()
    {
        // The request goes in filled with nines, so a word that the handler leaves unanswered
        // shows up in the comparison.
        mRouter.deliver(CoproCtrl::NETWORK_ETH_STATUS, {9, 9, 9, 9, 9});
        return mRouter.sent().back().words;
    }

    // Declared ahead of mHandler, as are the router and the thread: members are destroyed in
    // reverse order, so the handler goes before the things it uses.
    Network_ mNet;
    Testing::RecordingRouter mRouter;
    DispatcherThread mThread{"network"};
    std::unique_ptr<Handler> mHandler;
    std::vector<bool> mStates; // written on the handler's thread, read after onThread
};

TEST_F(HandlerTest, TickCachesStatusAndReportsChanges)
{
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0, 0}), ethStatus()) << "before the first tick";
    onThread([&] { mHandler->onTick(); });
    EXPECT_EQ((std::vector<uint32_t>{2, 0, 0, 0, 2}), ethStatus());
    EXPECT_TRUE(mStates.empty());

    mNet.device("eth0", 100, "wired");
    onThread([&] { mHandler->onTick(); });
    EXPECT_EQ((std::vector<uint32_t>{3, 0xC0A83214, 0xFFFFFF00, 0xC0A83201, 0}), ethStatus());
    EXPECT_EQ(std::vector<bool>{true}, mStates);

    onThread([&] { mHandler->onTick(); });
    EXPECT_EQ(std::vector<bool>{true}, mStates) << "no change, no call";

    mNet.device("eth0", 30);
    onThread([&] { mHandler->onTick(); });
    EXPECT_EQ((std::vector<bool>{true, false}), mStates);
}

// The order matters: ethConfig first enables Ethernet and gives the handler settings to save, then
// the cable goes and comes back. Each phase runs two ticks, so a message repeated on an unchanged
// state would be counted twice.
TEST_F(HandlerTest, CableLossIsLoggedOnceAndRecoveryReappliesTheSettings)
{
    mNet.device("eth0", 100, "wired");
    const Args modify{"c", "mod", "wired", "ipv4.method", "auto", "ipv4.address", "", "ipv4.gateway", ""};
    mNet.set(modify, "");
    mNet.set({"-w", "20", "c", "up", "wired"}, "activated\n");
    onThread([&] {
        unsigned a = 0, m = 0, g = 0;
        EXPECT_EQ(0, mHandler->ethConfig(true, 0, a, m, g));
    });
    EXPECT_EQ(1, mNet.count(modify));

    mNet.device("eth0", 20); // the cable is out
    setLogLevel(6);
    std::string log = Testing::captureLog([&] {
        onThread([&] {
            mHandler->onTick();
            mHandler->onTick();
        });
    });
    EXPECT_EQ(1u, Testing::occurrences(log, "cable unplugged when ethernet is enabled!")) << log;

    mNet.device("eth0", 100, "wired");
    log = Testing::captureLog([&] {
        onThread([&] {
            mHandler->onTick();
            mHandler->onTick();
        });
    });
    setLogLevel(4);
    EXPECT_EQ(1u, Testing::occurrences(log, "recover eth connection when cable is plugged in!")) << log;
    // One run came from ethConfig and one from the recovery, so two in total; a third would mean
    // that the second tick had applied the settings again.
    EXPECT_EQ(2, mNet.count(modify)) << "the saved settings applied once more";
}

TEST_F(HandlerTest, StatusReadDoesNotUndoAnExplicitDisable)
{
    const Args activate{"-w", "20", "c", "up", "ifname", "wlan0"};
    mNet.set(activate, "activated\n");
    mNet.device("wlan0", 100, "home");
    mNet.set({"d", "disconnect", "wlan0"}, "disconnected\n");
    for (uint32_t mode : {0u, 7u}) { // a plain disable, and an enable with an invalid mode
        SCOPED_TRACE(mode);
        const bool enable = mode != 0;
        onThread([&] { mHandler->enableWiFi(enable, static_cast<int>(mode)); });
        // The drop leaves a device that the recovery would bring up again if Wi-Fi were still
        // wanted, as the end of the test shows.
        mNet.device("wlan0", 30);
        // A status read (171), as the router runs it, on a buffer of its own.
        Fd buffer(memfd_create("wifi-status", MFD_CLOEXEC));
        // A new memfd is empty, so it has to grow to the record's 40 bytes before the mapping is
        // written to.
        ASSERT_EQ(0, ftruncate(buffer.get(), sizeof(Network::WiFiStatusRecord)));
        MMapAligned mapping(buffer.get(), 0, sizeof(Network::WiFiStatusRecord), PROT_READ | PROT_WRITE, MAP_SHARED);
        ASSERT_EQ(STATUS_OK, mHandler->onWiFiStatusRead(std::move(mapping)));
        // Taken after the disable and the status read, so the comparison sees only what
        // onWiFiRecovery adds.
        const int before = mNet.count(activate);
        onThread([&] { mHandler->onWiFiRecovery(); });
        EXPECT_EQ(before, mNet.count(activate)) << "Wi-Fi stays off";
        // Connected again, so the second round starts from the same device state as the first.
        mNet.device("wlan0", 100, "home");
    }

    // After an enable, a dropped connection is brought back.
    onThread([&] { mHandler->enableWiFi(true, 0); });
    mNet.device("wlan0", 30);
    // The same drop now has to give exactly one activation, which shows that the unchanged count
    // in the loop was due to the disable.
    const int before = mNet.count(activate);
    onThread([&] { mHandler->onWiFiRecovery(); });
    EXPECT_EQ(before + 1, mNet.count(activate));
}

} // namespace
