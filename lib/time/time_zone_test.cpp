// The zone link and the clock command, on a zone directory and link of the
// test's own.
#include "time/time_zone.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "time/testing/script.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_directory.h"

namespace {

namespace fs = std::filesystem;

// Every test gets a fresh zone directory holding two zone files, Asia/Tokyo and NZ, and a link
// that starts at NZ. A link moved by one test therefore never carries over to the next.
class TimeZoneTest : public testing::Test {
protected:
    void SetUp() override
    {
        // With an empty temporary path the steps below would work on /zoneinfo and /etc/localtime
        // of the machine itself, so a failure here has to end the test before its body runs.
        ASSERT_FALSE(mTemp.path().empty());
        fs::create_directories(mPaths.zoneDirectory + "/Asia");
        // The content hardly matters: the tests compare where the link points and never load a
        // zone from it.
        std::ofstream(mPaths.zoneDirectory + "/Asia/Tokyo") << "TZif";
        std::ofstream(mPaths.zoneDirectory + "/NZ") << "TZif";
        fs::create_directories(mTemp.path() + "/etc");
        fs::create_symlink(mPaths.zoneDirectory + "/NZ", mPaths.localtime);
    }
    std::string target() { return fs::read_symlink(mPaths.localtime).string(); }

    Testing::TempDirectory mTemp{"timezone"};
    // Built from mTemp, which must therefore stay declared above it.
    Time::ZonePaths mPaths{mTemp.path() + "/zoneinfo", mTemp.path() + "/etc/localtime"};
};

TEST_F(TimeZoneTest, TableNamesThirtyTwoZones)
{
    EXPECT_STREQ("Australia/Sydney", Time::zoneName(0));
    EXPECT_STREQ("Asia/Tokyo", Time::zoneName(6));
    EXPECT_STREQ("Europe/London", Time::zoneName(20));
    EXPECT_STREQ("NZ", Time::zoneName(31));
    EXPECT_STREQ("<unknown>", Time::zoneName(32));
    // The cast turns -1 into 4294967295, far past the last index, 31.
    EXPECT_STREQ("<unknown>", Time::zoneName(static_cast<unsigned>(-1)));
}

TEST_F(TimeZoneTest, LinkIsReplacedNeverRemoved)
{
    // 32 is no index of the table, so the 6 read back below can only come from the call.
    unsigned current = 32;
    ASSERT_EQ(STATUS_OK, Time::setZoneByIndex(current, 6, mPaths));
    EXPECT_EQ(6u, current);
    EXPECT_EQ(mPaths.zoneDirectory + "/Asia/Tokyo", target());
    // Nothing is left beside the link.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(mTemp.path() + "/etc"), fs::directory_iterator()));
}

TEST_F(TimeZoneTest, FailuresLeaveTheLinkAndTheIndex)
{
    struct Row {
        const char* label;
        unsigned index;
        StatusT expected;
        const char* logged;
    };
    // Index 0 is a real table entry, Australia/Sydney, but SetUp makes no file for it. Index -1
    // has no name, so "<unknown>" is what gets looked up.
    const Row rows[] = {
        {"zone not in the database", 0, STATUS_NOT_FOUND, "/Australia/Sydney\" not found, aborting..."},
        {"index outside the table", static_cast<unsigned>(-1), STATUS_NOT_FOUND, "/<unknown>\" not found, aborting..."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Starts at 31, the index of NZ, to match the link that must survive.
        unsigned current = 31;
        StatusT status = STATUS_OK;
        const std::string log = Testing::captureLog([&] { status = Time::setZoneByIndex(current, row.index, mPaths); });
        EXPECT_EQ(row.expected, status);
        EXPECT_NE(std::string::npos, log.find(row.logged)) << log;
        EXPECT_EQ(31u, current);
        EXPECT_EQ(mPaths.zoneDirectory + "/NZ", target());
    }
    // The zone file exists here but the link's directory does not, so the error comes from making
    // the link.
    Time::ZonePaths noDirectory{mPaths.zoneDirectory, mTemp.path() + "/absent/localtime"};
    std::string log = Testing::captureLog([&] { EXPECT_EQ(ENOENT, Time::setZone("NZ", noDirectory)); });
    EXPECT_NE(std::string::npos, log.find("Failed to create symlink to ")) << log;
}

TEST_F(TimeZoneTest, ClockIsSetOnlyOutsideTenSeconds)
{
    const std::string log = mTemp.path() + "/date.log";
    const std::string date = Testing::writeScript(mTemp.path() + "/date", "#!/bin/sh\necho \"$@\" >> " + log + "\n");
    const long now = time(nullptr);
    // Both times lie inside the 10 s window. The distance to now - 9 grows while the test runs,
    // which leaves about a second to spare.
    EXPECT_EQ(STATUS_OK, Time::setClock(now + 9, date));
    EXPECT_EQ(STATUS_OK, Time::setClock(now - 9, date));
    // The script appends a line whenever it runs, so an empty log shows that neither call started
    // it.
    EXPECT_EQ("", Testing::readText(log));
    EXPECT_EQ(STATUS_OK, Time::setClock(1000000000, date));
    EXPECT_EQ("-s @1000000000\n", Testing::readText(log));

    const std::string failing = Testing::writeScript(mTemp.path() + "/failing-date", "#!/bin/sh\nexit 1\n");
    std::string logged = Testing::captureLog([&] { EXPECT_EQ(STATUS_FAILED, Time::setClock(1000000000, failing)); });
    EXPECT_NE(std::string::npos, logged.find("Update date command failed ")) << logged;
}

} // namespace
