// The time handler with its fixed paths, in a mount namespace whose /etc is
// a private overlay (the link is really renamed, the host's never changes)
// and a network namespace of its own, where the real ntpdate queries a
// local NTP server through the wrapper that stands at the ntpdate path.
// The clock is set only through a stand-in date command.
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <net/if.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/run_program.h"
#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "message_router/message_catalogue.h"
#include "message_router/testing/recording_router.h"
#include "service_common/private_run_dir_test_util.h"
#include "time/testing/script.h"
#include "time/time_zone.h"
#include "time/timezone_handler.h"
#include "util/testing/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the host shows, read before the test changes its own view.
std::string gHostLocaltime;
int gHostEtc = -1; // the host's /etc, opened before the overlay hides it
time_t gHostClockBefore = 0;
bool gPrivate = false;

bool bringLoopbackUp()
{
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!sock.valid() || ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags |= IFF_UP;
    return ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0;
}

// /etc becomes an overlay whose changes land in a tmpfs of this namespace.
bool privateEtc()
{
    const char* base = "/run/time-component-etc";
    if (mkdir(base, 0755) != 0 && errno != EEXIST)
        return false;
    if (mount("tmpfs", base, "tmpfs", 0, "mode=0755") != 0)
        return false;
    mkdir("/run/time-component-etc/upper", 0755);
    mkdir("/run/time-component-etc/work", 0755);
    return mount("overlay", "/etc", "overlay", 0,
                 "lowerdir=/etc,upperdir=/run/time-component-etc/upper,workdir=/run/time-component-etc/work")
        == 0;
}

class PrivateWorld : public ::testing::Environment {
    void SetUp() override
    {
        std::error_code ignored;
        gHostLocaltime = fs::read_symlink("/etc/localtime", ignored).string();
        gHostEtc = open("/etc", O_PATH | O_DIRECTORY | O_CLOEXEC);
        gHostClockBefore = time(nullptr);
        gPrivate = getuid() == 0 && enterPrivateMountNamespace() && unshare(CLONE_NEWNET) == 0 && bringLoopbackUp()
            && mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && privateEtc();
    }
    void TearDown() override
    {
        char link[4096] = {};
        EXPECT_LT(0, readlinkat(gHostEtc, "localtime", link, sizeof link - 1));
        EXPECT_EQ(gHostLocaltime, link);
        EXPECT_LE(gHostClockBefore, time(nullptr));
        EXPECT_GE(gHostClockBefore + 600, time(nullptr)) << "the clock was not moved";
    }
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateWorld);

std::string commandOutput(std::vector<std::string> argv)
{
    std::string output;
    runProgram({std::move(argv)}, output);
    return output;
}

class TimeComponentTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!gPrivate)
            GTEST_SKIP() << "needs root for private mount and network namespaces";
        ASSERT_FALSE(mTemp.path().empty());
    }
    Testing::TempDirectory mTemp{"time-component"};
    Testing::RecordingRouter mRouter;
};

TEST_F(TimeComponentTest, ZoneChangeIsSeenByDateAndTheOffset)
{
    DispatcherThread thread("ntp");
    Time::TimezoneHandler handler(mRouter, &thread.dispatcher());
    ASSERT_EQ(STATUS_OK, mRouter.deliver(CoproCtrl::TIME_ZONE, {0, 6, 0, 0})); // Asia/Tokyo
    EXPECT_EQ("/usr/share/zoneinfo/Asia/Tokyo", fs::read_symlink("/etc/localtime").string());
    EXPECT_EQ("+0900\n", commandOutput({"date", "+%z"}));
    ASSERT_FALSE(mRouter.sent().empty());
    EXPECT_EQ(std::vector<uint32_t>({0, 6, 0, 32400}), mRouter.sent().back().words);

    ASSERT_EQ(STATUS_OK, mRouter.deliver(CoproCtrl::TIME_ZONE, {0, 21, 0, 0})); // Greenwich
    EXPECT_EQ("+0000\n", commandOutput({"date", "+%z"}));
    EXPECT_EQ(0u, mRouter.sent().back().words[3]);
    ASSERT_EQ(STATUS_OK, mRouter.deliver(CoproCtrl::TIME_ZONE, {0, 4, 0, 0})); // Australia/Perth
    EXPECT_EQ(28800, Time::utcOffset());
}

TEST_F(TimeComponentTest, NtpRunsTheRealNtpdateAgainstALocalServer)
{
    // The responder answers with the clock 2.5 s ahead.
    const std::string responder = std::string(getenv("VELTRA_SOURCE_DIR")) + "/lib/time/testing/ntp_responder.py";
    const pid_t server = fork();
    if (server == 0) {
        execl("/usr/bin/python3", "/usr/bin/python3", responder.c_str(), "127.0.0.1", "123", "2.5", nullptr);
        _exit(127);
    }
    // The wrapper queries only; it keeps the server name it was given and
    // the offset ntpdate would have set.
    const std::string log = mTemp.path() + "/ntpdate.log";
    Time::TimezoneSettings settings;
    settings.ntpdate = Testing::writeScript(mTemp.path() + "/ntpdate",
                                            "#!/bin/sh\necho \"server $1\" >> " + log
                                                + "\n"
                                                  "out=$(/usr/sbin/ntpdate -q 127.0.0.1 2>&1) || { echo \"$out\" >> "
                                                + log
                                                + "; exit 1; }\n"
                                                  "echo \"$out\" >> "
                                                + log + "\necho \"$out\"\n");
    settings.servers = {"ntp.example.test"};
    settings.retry = 300ms;
    settings.reconnectDelay = 100ms;
    DispatcherThread thread("ntp");
    Time::TimezoneHandler handler(mRouter, &thread.dispatcher(), settings);
    handler.setNetworkConnected(true);
    const bool reported = Testing::waitUntil([&] { return !mRouter.sentOn(CoproCtrl::TIME_NTP_SYNC).empty(); }, 20s);
    handler.setNetworkConnected(false);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(reported) << Testing::readText(log);
    const std::string text = Testing::readText(log);
    EXPECT_NE(std::string::npos, text.find("server ntp.example.test")) << text;
    // ntpdate's line: date, time, zone, then the offset it would set.
    const size_t sign = text.find(" +2.");
    ASSERT_NE(std::string::npos, sign) << text;
    EXPECT_NEAR(2.5, std::stod(text.substr(sign + 2)), 0.4) << text;
    const auto report = mRouter.sentOn(CoproCtrl::TIME_NTP_SYNC)[0];
    EXPECT_EQ(0u, report[0]);
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(report[1]), 5.0);
}

} // namespace
