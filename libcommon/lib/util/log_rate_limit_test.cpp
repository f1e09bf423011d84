/*
 * Checks how the rate limiter counts and reports, first directly and then through the limited log
 * statements. The direct tests pass made-up times to allow and flushDue, so intervals of many
 * seconds need no waiting. The statement tests use the real clock and compare captured output.
 * Where the limiter is declared matters there: inside the captured lambda its destructor's report
 * is part of the output, outside it is not.
 */
#include "util/log_rate_limit.h"

#include "util/log.h"
#include "util/testing/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every statement gets through the verbosity gate: what a test sees is the
// limiter's doing.
class LogRateLimitTest : public Testing::LogLevelTest {
protected:
    LogRateLimitTest()
        : LogLevelTest(7)
    { }
};

// The default interval is 10 s. The lines at 1 and 9999 ms are held, and the one at 10000 ms
// passes with 2 because a full interval is enough. That line starts the next interval: 10001 ms is
// held, 30000 ms passes with 1, and 40000 ms, again exactly 10 s later, passes with 0.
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
        // No row expects 99, so finding it afterwards shows that allow did not write the count.
        uint64_t held = 99;
        EXPECT_EQ(limit.allow(held, start + line.at), line.passes) << line.at.count() << " ms";
        if (line.passes)
            EXPECT_EQ(held, line.heldBack) << line.at.count() << " ms";
        else
            EXPECT_EQ(held, 99u) << "a held line leaves the count alone";
    }
}

// At 2 ms the line would still be held but for the restart, which also drops the one held at 1 ms.
// The line that passes then starts a new interval, so the one at 3 ms is held.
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

// Zero gives an empty string, so a caller can append the note without testing the count.
TEST(LogRateLimit, NoteNamesTheCountOnlyWhenSomeWereHeld)
{
    EXPECT_EQ(heldBackNote(0), "");
    EXPECT_EQ(heldBackNote(7), " (7 more held back)");
}

// With an hour's interval only frame 0 passes, however slowly the test runs. The limiter outlives
// the capture, so the report of the four held lines is made after the output was collected.
TEST_F(LogRateLimitTest, LimitedStatementKeepsTextAndPriorityAndAddsTheCount)
{
    LogRateLimit limit(std::chrono::hours(1));
    const std::string out = Testing::captureLog([&] {
        for (int frame = 0; frame < 5; ++frame)
            LOG_WARNING_LIMITED_BY(limit) << "frame " << frame << " dropped";
    });
    EXPECT_EQ(out, "frame 0 dropped\n");
}

// A limiter shared by both statements would let only "first site 0" through. The two limiters are
// static and still hold two lines each when the test ends.
TEST_F(LogRateLimitTest, EachCallSiteHasItsOwnLimiter)
{
    const std::string out = Testing::captureLog([&] {
        for (int block = 0; block < 3; ++block) {
            LOG_INFO_LIMITED << "first site " << block;
            LOG_INFO_LIMITED << "second site " << block;
        }
    });
    EXPECT_EQ(out, "first site 0\nsecond site 0\n");
}

TEST_F(LogRateLimitTest, HeldBackCountFollowsTheTextOnTheNextLineThatPasses)
{
    LogRateLimit limit(milliseconds(1));
    uint64_t held = 0;
    // Three lines held, then the interval passes.
    ASSERT_TRUE(limit.allow(held));
    // A time one second before the first line makes the difference negative, which is below the
    // interval, so these lines are held even if the test is slow and 1 ms has really passed.
    for (int i = 0; i < 3; ++i)
        (void)limit.allow(held, LogRateLimit::Clock::now() - seconds(1));
    std::this_thread::sleep_for(milliseconds(5));
    const std::string out = Testing::captureLog([&] { LOG_ERROR_LIMITED_BY(limit) << "queue size: 0"; });
    // An error statement starts with its source location, so only the end of the line is compared.
    EXPECT_NE(out.find("queue size: 0 (3 more held back)\n"), std::string::npos) << out;
}

// At 9999 ms flushDue finds the interval unfinished and the count waits for the destructor, which
// reports whatever the time. At 10000 ms flushDue reports it and sets it to zero, leaving the
// destructor nothing to tell.
TEST_F(LogRateLimitTest, ACountNoLaterLineCarriesIsToldOnceTheIntervalHasPassedOrAtTheEnd)
{
    const LogRateLimit::Clock::time_point start{seconds(1000)};
    const struct {
        const char* label;
        int held; // lines held back after the first
        milliseconds flushAt; // flushDue at this time after the first line
        const char* toldDue; // what flushDue printed
        const char* toldAtEnd; // what the destructor printed
    } rows[] = {
        {"nothing held", 0, milliseconds(20000), "", ""},
        {"held, interval not over", 3, milliseconds(9999), "", "bad length (3 more held back)\n"},
        {"held, interval over", 3, milliseconds(10000), "bad length (3 more held back)\n", ""},
    };
    for (const auto& row : rows) {
        // The line between what flushDue printed and what the end did.
        const std::string told = Testing::captureLog([&] {
            // Declared inside the lambda so that its destructor runs while the log is still
            // captured.
            LogRateLimit limit;
            limit.setReport([](uint64_t held) { LOG_WARNING << "bad length" << heldBackNote(held); });
            uint64_t held = 0;
            ASSERT_TRUE(limit.allow(held, start));
            for (int i = 0; i < row.held; ++i)
                ASSERT_FALSE(limit.allow(held, start + milliseconds(1)));
            limit.flushDue(start + row.flushAt);
            LOG_WARNING << "-";
        });
        EXPECT_EQ(told, std::string(row.toldDue) + "-\n" + row.toldAtEnd)
            << row.label << ": every held line counted exactly once";
    }
}

TEST_F(LogRateLimitTest, TheLimitersWithAReportAreFlushedTogetherOnceTheirIntervalIsOver)
{
    // What the process's other limiters hold goes first, unseen.
    (void)Testing::captureLog([] { LogRateLimit::flushAll(); });
    // The real clock is used because the list is shared by the process: flushAllDue compares this
    // time with limiters that other tests stamped with real times.
    const LogRateLimit::Clock::time_point start = LogRateLimit::Clock::now();
    const std::string told = Testing::captureLog([&] {
        LogRateLimit first(seconds(10));
        LogRateLimit second(seconds(20));
        LogRateLimit owners(seconds(10)); // no report: its owner flushes it
        first.setReport([](uint64_t held) { LOG_WARNING << "first" << heldBackNote(held); });
        second.setReport([](uint64_t held) { LOG_WARNING << "second" << heldBackNote(held); });
        for (LogRateLimit* limit : {&first, &second, &owners}) {
            uint64_t held = 0;
            ASSERT_TRUE(limit->allow(held, start));
            ASSERT_FALSE(limit->allow(held, start + milliseconds(1)));
        }
        // Nothing is due at 9999 ms. At 10 s only first is, and at 11 s its count is already zero.
        // flushAll then reports second, although only 11 of its 20 seconds have passed.
        LogRateLimit::flushAllDue(start + milliseconds(9999));
        LOG_WARNING << "-";
        LogRateLimit::flushAllDue(start + seconds(10));
        LOG_WARNING << "-";
        LogRateLimit::flushAllDue(start + seconds(11));
        LOG_WARNING << "-";
        LogRateLimit::flushAll();
        LOG_WARNING << "-";
        // Without a report the limiter is not on the list, so the flushes above passed it by;
        // flushDue returns its count and prints nothing.
        EXPECT_EQ(owners.flushDue(start + seconds(10)), 1u) << "the owner's count is left to the owner";
    });
    EXPECT_EQ(told, "-\nfirst (1 more held back)\n-\n-\nsecond (1 more held back)\n-\n");
}

// The flush at 10 s moves the start of the interval there. The line at 15 s is only 5 s later and
// is held; the one at 20 s passes and carries that single line, so the line already reported is
// not counted twice.
TEST(LogRateLimit, AFlushCountsAsALineThatWentOut)
{
    const LogRateLimit::Clock::time_point start{seconds(1000)};
    uint64_t reported = 0;
    LogRateLimit limit;
    limit.setReport([&](uint64_t held) { reported += held; });
    uint64_t held = 0;
    ASSERT_TRUE(limit.allow(held, start));
    ASSERT_FALSE(limit.allow(held, start + milliseconds(1)));
    ASSERT_EQ(limit.flushDue(start + seconds(10)), 1u);
    EXPECT_FALSE(limit.allow(held, start + seconds(15))) << "a line within an interval of the flush waits";
    EXPECT_TRUE(limit.allow(held, start + seconds(20)));
    EXPECT_EQ(held, 1u) << "carrying only what was held after the flush";
    EXPECT_EQ(reported, 1u);
}

// Of five frames one passes and four are held. The report written when the limiter is destroyed
// names the call site and the count, not the text of the held frames.
TEST_F(LogRateLimitTest, ALimitedStatementsLeftoverCountIsToldWithItsCallSiteAtTheLimitersEnd)
{
    const std::string out = Testing::captureLog([&] {
        LogRateLimit limit(std::chrono::hours(1));
        for (int frame = 0; frame < 5; ++frame)
            LOG_WARNING_LIMITED_BY(limit) << "frame " << frame << " dropped";
    });
    EXPECT_EQ(out.find("frame 0 dropped\n"), 0u) << out;
    EXPECT_NE(out.find("log_rate_limit_test:"), std::string::npos) << out;
    EXPECT_NE(out.find(" (4 more held back)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("frame 1"), std::string::npos) << out;
}

// The owner's report is set before any line is held, so the call site's setReportOnce leaves it in
// place. The exact comparison shows that no source location was printed.
TEST_F(LogRateLimitTest, AnOwnersReportIsKeptOverTheCallSitesOne)
{
    const std::string out = Testing::captureLog([&] {
        LogRateLimit limit(std::chrono::hours(1));
        limit.setReport([](uint64_t held) { LOG_WARNING << "queue full" << heldBackNote(held); });
        for (int frame = 0; frame < 3; ++frame)
            LOG_WARNING_LIMITED_BY(limit) << "queue full";
    });
    EXPECT_EQ(out, "queue full\nqueue full (2 more held back)\n");
}

} // namespace
