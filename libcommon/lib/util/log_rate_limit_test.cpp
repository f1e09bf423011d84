#include "util/log_rate_limit.h"

#include "util/log.h"
#include "util/testing/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LogRateLimit, FirstPassesThenOnePerIntervalWithTheNumberHeldBack)
{
    const LogRateLimit::Clock::time_point start{seconds(1000)};
    const struct {
        milliseconds at;
        bool passes;
        uint64_t heldBack; // meaningful only when the line passes
    } lines[] = {
        {milliseconds(0), true, 0},     {milliseconds(1), false, 0},     {milliseconds(9999), false, 0},
        {milliseconds(10000), true, 2}, {milliseconds(10001), false, 0}, {milliseconds(30000), true, 1},
        {milliseconds(40000), true, 0},
    };
    LogRateLimit limit;
    for (const auto& line : lines) {
        uint64_t held = 99;
        EXPECT_EQ(limit.allow(held, start + line.at), line.passes) << line.at.count() << " ms";
        if (line.passes)
            EXPECT_EQ(held, line.heldBack) << line.at.count() << " ms";
        else
            EXPECT_EQ(held, 99u) << "a held line leaves the count alone";
    }
}

TEST(LogRateLimit, ARestartLetsTheNextLineThroughWithoutTheEarlierCount)
{
    const LogRateLimit::Clock::time_point start{seconds(1000)};
    LogRateLimit limit;
    uint64_t held = 99;
    ASSERT_TRUE(limit.allow(held, start));
    ASSERT_FALSE(limit.allow(held, start + milliseconds(1)));
    limit.restart();
    EXPECT_TRUE(limit.allow(held, start + milliseconds(2)));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(limit.allow(held, start + milliseconds(3))) << "then one per interval again";
}

TEST(LogRateLimit, NoteNamesTheCountOnlyWhenSomeWereHeld)
{
    EXPECT_EQ(heldBackNote(0), "");
    EXPECT_EQ(heldBackNote(7), " (7 more held back)");
}

TEST(LogRateLimit, LimitedStatementKeepsTextAndPriorityAndAddsTheCount)
{
    setLogLevel(7);
    LogRateLimit limit(std::chrono::hours(1));
    const std::string out = Testing::captureLog([&] {
        for (int frame = 0; frame < 5; ++frame)
            LOG_WARNING_LIMITED_BY(limit) << "frame " << frame << " dropped";
    });
    EXPECT_EQ(out, "frame 0 dropped\n");
    setLogLevel(4);
}

TEST(LogRateLimit, EachCallSiteHasItsOwnLimiter)
{
    setLogLevel(7);
    const std::string out = Testing::captureLog([&] {
        for (int block = 0; block < 3; ++block) {
            LOG_INFO_LIMITED << "first site " << block;
            LOG_INFO_LIMITED << "second site " << block;
        }
    });
    EXPECT_EQ(out, "first site 0\nsecond site 0\n");
    setLogLevel(4);
}

TEST(LogRateLimit, HeldBackCountFollowsTheTextOnTheNextLineThatPasses)
{
    setLogLevel(7);
    LogRateLimit limit(milliseconds(1));
    uint64_t held = 0;
    // Three lines held, then the interval passes.
    ASSERT_TRUE(limit.allow(held));
    for (int i = 0; i < 3; ++i)
        (void)limit.allow(held, LogRateLimit::Clock::now() - seconds(1));
    std::this_thread::sleep_for(milliseconds(5));
    const std::string out = Testing::captureLog([&] { LOG_ERROR_LIMITED_BY(limit) << "queue size: 0"; });
    EXPECT_NE(out.find("queue size: 0 (3 more held back)\n"), std::string::npos) << out;
    setLogLevel(4);
}

} // namespace
