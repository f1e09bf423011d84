// The time messages through a recording router, and the NTP cycle with a
// stand-in ntpdate on short periods.
#include "time/timezone_handler.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "message_router/message_catalogue.h"
#include "message_router/testing/recording_router.h"
#include "time/testing/script.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The newline that ends the text adds no empty entry: "a\nb\n" gives two lines and an empty text
// none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Shell scripts take the place of date and ntpdate and log their arguments, so the tests judge the
// handler by those logs and by what the recording router was sent. Both scripts log before
// anything else, which makes failed ntpdate runs count as well.
class TimezoneHandlerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // An empty path would put the scripts and zone files directly under the root directory.
        ASSERT_FALSE(mTemp.path().empty());
        fs::create_directories(mSettings.paths.zoneDirectory + "/Asia");
        std::ofstream(mSettings.paths.zoneDirectory + "/Asia/Tokyo") << "TZif";
        std::ofstream(mSettings.paths.zoneDirectory + "/ROK") << "TZif";
        mSettings.date = Testing::writeScript(mTemp.path() + "/date", "#!/bin/sh\necho \"$@\" >> " + mDateLog + "\n");
        // Succeeds while the allow file exists, for servers named ok-*.
        mSettings.ntpdate = Testing::writeScript(mTemp.path() + "/ntpdate",
                                                 "#!/bin/sh\necho \"$1\" >> " + mNtpLog
                                                     + "\n"
                                                       "case \"$1\" in ok-*) [ -e "
                                                     + mAllow
                                                     + " ] && echo \"offset 0.1\" && exit 0;; esac\n"
                                                       "exit 1\n");
        // The report period is much longer than the other two, so a test can act between a report
        // and the run that follows it.
        mSettings.retry = 100ms;
        mSettings.reportPeriod = 1000ms;
        mSettings.reconnectDelay = 50ms;
    }
    std::vector<std::string> runs() { return lines(Testing::readText(mNtpLog)); }
    std::vector<uint32_t> reply(uint16_t id)
    {
        for (const auto& sent : mRouter.sent())
            if (sent.reply && sent.id == id)
                return sent.words;
        return {};
    }

    // Declared first because the paths below are built from it.
    Testing::TempDirectory mTemp{"timezone-handler"};
    const std::string mDateLog = mTemp.path() + "/date.log";
    const std::string mNtpLog = mTemp.path() + "/ntp.log";
    const std::string mAllow = mTemp.path() + "/allow";
    Testing::RecordingRouter mRouter;
    // Sets the paths only; SetUp replaces the commands and periods, and each NTP test the servers.
    Time::TimezoneHandler::Settings mSettings{{mTemp.path() + "/zoneinfo", mTemp.path() + "/localtime"}};
};

TEST_F(TimezoneHandlerTest, ZoneMessagesAnswerWithResultAndOffset)
{
    // The thread is declared before the handler, so the handler is destroyed first, while its
    // dispatcher still exists. The network is never switched on here, so no NTP run takes place.
    DispatcherThread thread("ntp");
    Time::TimezoneHandler handler(mRouter, &thread.dispatcher(), mSettings);
    struct Row {
        const char* label;
        uint16_t id;
        std::vector<uint32_t> words;
        uint32_t result;
        const char* link; // the zone file linked afterwards
    };
    const long now = time(nullptr);
    // The rows share one handler and run in order, each starting from the link the previous one
    // left. The 9 in the second row shows that an incoming result is overwritten. In the last row
    // the zone fails, yet the result is 0 because it tells only of the clock.
    const Row rows[] = {
        {"zone 5", CoproCtrl::TIME_ZONE, {0, 5, 0, 0}, 0, "ROK"},
        {"zone 5 again changes nothing", CoproCtrl::TIME_ZONE, {9, 5, 0, 0}, 0, "ROK"},
        {"zone 32 is no zone", CoproCtrl::TIME_ZONE, {0, 32, 0, 0}, 0, "ROK"},
        {"zone -1 is not found", CoproCtrl::TIME_ZONE, {0, 0xFFFFFFFF, 0, 0}, 1, "ROK"},
        {"zone missing from the database", CoproCtrl::TIME_ZONE, {0, 20, 0, 0}, 1, "ROK"},
        {"zone and a time within 10 s", CoproCtrl::TIME_ZONE_AND_TIME, {0, 6, uint32_t(now + 5), 0}, 0, "Asia/Tokyo"},
        {"failed zone, time set", CoproCtrl::TIME_ZONE_AND_TIME, {0, 20, 1000000000, 0}, 0, "Asia/Tokyo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const size_t before = mRouter.sent().size();
        EXPECT_EQ(STATUS_OK, mRouter.deliver(row.id, row.words));
        // Each message, failed or not, is answered exactly once.
        ASSERT_EQ(before + 1, mRouter.sent().size());
        const auto sent = mRouter.sent().back();
        EXPECT_TRUE(sent.reply);
        EXPECT_EQ(row.id, sent.id);
        ASSERT_EQ(4u, sent.words.size());
        EXPECT_EQ(row.result, sent.words[0]);
        // Zone and time come back as they were sent, even when the zone was refused.
        EXPECT_EQ(row.words[1], sent.words[1]);
        EXPECT_EQ(row.words[2], sent.words[2]);
        // utcOffset takes no paths and so does not follow the test's link; the expected value
        // comes from the same call instead of a fixed number.
        EXPECT_EQ(static_cast<uint32_t>(Time::utcOffset()), sent.words[3]);
        EXPECT_EQ(mSettings.paths.zoneDirectory + "/" + row.link, fs::read_symlink(mSettings.paths.localtime).string());
    }
    EXPECT_EQ("-s @1000000000\n", Testing::readText(mDateLog)) << "only the time outside 10 s was set";
    // One word short of the struct: three where the zone message has four, and below it two where
    // the NTP message has three.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.deliver(CoproCtrl::TIME_ZONE, {0, 6, 0}));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.deliver(CoproCtrl::TIME_NTP_SYNC, {0, 0}));
}

TEST_F(TimezoneHandlerTest, FailingServersAreTriedInTurnWithoutReports)
{
    // The script fails for any name that does not start with ok-, so the allow file plays no part
    // here.
    mSettings.servers = {"bad-1", "bad-2", "bad-3"};
    DispatcherThread thread("ntp");
    Time::TimezoneHandler handler(mRouter, &thread.dispatcher(), mSettings);
    handler.setNetworkConnected(true);
    // The first run comes after 50 ms and the others about 100 ms apart, so five take around half
    // a second; the 10 s only bound a hang.
    ASSERT_TRUE(Testing::waitUntil([&] { return runs().size() >= 5; }, 10s));
    handler.setNetworkConnected(false);
    const auto seen = runs();
    // Only the first five are compared, since another run may have started before the network was
    // switched off. The fourth entry shows the list wrapping round to bad-1.
    EXPECT_EQ((std::vector<std::string>{"bad-1", "bad-2", "bad-3", "bad-1", "bad-2"}),
              std::vector<std::string>(seen.begin(), seen.begin() + 5));
    // No run has succeeded yet, so the failures leave nothing to report.
    EXPECT_TRUE(mRouter.sentOn(CoproCtrl::TIME_NTP_SYNC).empty());
}

TEST_F(TimezoneHandlerTest, SuccessReportsAndKeepsReportingThroughFailures)
{
    mSettings.servers = {"bad-1", "ok-2", "ok-3"};
    // Has to exist before the network is switched on, or ok-2 would fail as well.
    std::ofstream(mAllow) << "";
    DispatcherThread thread("ntp");
    Time::TimezoneHandler handler(mRouter, &thread.dispatcher(), mSettings);
    handler.setNetworkConnected(true);
    ASSERT_TRUE(Testing::waitUntil([&] { return mRouter.sentOn(CoproCtrl::TIME_NTP_SYNC).size() >= 1; }, 10s));
    // bad-1 fails, and ok-2 follows after the 100 ms retry. The next run is a full report period
    // away, so exactly two are expected.
    EXPECT_EQ((std::vector<std::string>{"bad-1", "ok-2"}), runs());
    const auto report = mRouter.sentOn(CoproCtrl::TIME_NTP_SYNC)[0];
    ASSERT_EQ(3u, report.size());
    EXPECT_EQ(0u, report[0]);
    // The 5 s allow for the delay between the report and this check.
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(report[1]), 5.0);
    EXPECT_EQ(static_cast<uint32_t>(Time::utcOffset()), report[2]);

    // The server now fails: the clock is still reported, and the next run
    // goes to the next server.
    fs::remove(mAllow);
    // The third run asks ok-2 again, because a success keeps the server. It fails now that the
    // allow file is gone, but still sends the second report.
    ASSERT_TRUE(Testing::waitUntil([&] { return mRouter.sentOn(CoproCtrl::TIME_NTP_SYNC).size() >= 2; }, 10s));
    // That failure moved the index on, so the fourth run, one report period later, goes to ok-3.
    ASSERT_TRUE(Testing::waitUntil([&] { return runs().size() >= 4; }, 10s));
    const auto seen = runs();
    EXPECT_EQ((std::vector<std::string>{"bad-1", "ok-2", "ok-2", "ok-3"}),
              std::vector<std::string>(seen.begin(), seen.begin() + 4));
}

TEST_F(TimezoneHandlerTest, RefusalStopsUntilTheNetworkReturns)
{
    mSettings.servers = {"ok-1"};
    std::ofstream(mAllow) << "";
    DispatcherThread thread("ntp");
    Time::TimezoneHandler handler(mRouter, &thread.dispatcher(), mSettings);
    handler.setNetworkConnected(true);
    ASSERT_TRUE(Testing::waitUntil([&] { return mRouter.sentOn(CoproCtrl::TIME_NTP_SYNC).size() >= 1; }, 10s));
    // Raised around the capture because the line looked for is written with LOG_INFO.
    setLogLevel(6);
    // Status 1 is the refusal; the handler does not read the other two words.
    std::string log = Testing::captureLog([&] { mRouter.deliver(CoproCtrl::TIME_NTP_SYNC, {1, 0, 0}); });
    setLogLevel(4);
    EXPECT_NE(std::string::npos, log.find("NTP sync not allowed, cancel periodic event"));
    const size_t stopped = runs().size();
    // Three report periods, 3 s in all, in which a clock still armed would have run again.
    std::this_thread::sleep_for(3 * mSettings.reportPeriod);
    EXPECT_EQ(stopped, runs().size());

    // A refusal lasts only until the next connection, which sets the flag and starts the clock
    // again after the reconnect delay.
    handler.setNetworkConnected(true);
    ASSERT_TRUE(Testing::waitUntil([&] { return runs().size() > stopped; }, 10s));
}

} // namespace
