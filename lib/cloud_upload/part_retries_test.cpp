/*
 * Checks the pacing with made-up time points instead of a clock, so waits are tested to the
 * millisecond without sleeping. One test takes a single part through a long run of failures, the
 * other mixes parts and a success.
 */
#include "cloud_upload/part_retries.h"

#include <gtest/gtest.h>

namespace {

using CloudUpload::PartRetries;
using std::chrono::seconds;

TEST(PartRetries, TheWaitDoublesWithEachFailureInARowUpToAMinute)
{
    struct Row {
        uint32_t failures;
        seconds delay;
        bool setAside;
    };
    // clang-format off
    const Row rows[] = {
        {1, seconds(1),  false},
        {2, seconds(2),  false},
        {3, seconds(4),  true},
        {4, seconds(8),  true},
        {5, seconds(16), true},
        {6, seconds(32), true},
        {7, seconds(60), true},
        {8, seconds(60), true},
        {40, seconds(60), true},
    };
    // clang-format on
    PartRetries retries;
    const PartRetries::TimePoint start{};
    uint32_t failures = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failures);
        EXPECT_EQ(PartRetries::delayAfter(row.failures), row.delay);
        PartRetries::Verdict verdict{};
        // Rows lie at least 1000 s apart, beyond the longest wait, so a refusal at now can only
        // come from this row's failure.
        const PartRetries::TimePoint now = start + seconds(1000) * row.failures;
        // Catches up to the row's count: the last row adds 32 failures at once, and the verdict
        // kept is the final one.
        while (failures < row.failures) {
            verdict = retries.noteFailure(0x800000, now);
            ++failures;
        }
        EXPECT_EQ(verdict.delay, row.delay);
        EXPECT_EQ(verdict.setAside, row.setAside);
        EXPECT_FALSE(retries.mayGo(0x800000, now));
        EXPECT_FALSE(retries.mayGo(0x800000, now + row.delay - std::chrono::milliseconds(1)));
        EXPECT_TRUE(retries.mayGo(0x800000, now + row.delay));
    }
}

TEST(PartRetries, EachPartKeepsItsOwnRunAndASuccessForgetsIt)
{
    PartRetries retries;
    const PartRetries::TimePoint now{};
    EXPECT_TRUE(retries.mayGo(0, now)); // never failed
    retries.noteFailure(0, now);
    retries.noteFailure(0, now);
    // Part 0 has failed twice by now, yet this part starts at 1 s.
    EXPECT_EQ(retries.noteFailure(0x800000, now).delay, seconds(1));
    EXPECT_TRUE(retries.mayGo(0x1000000, now));

    retries.noteSuccess(0);
    EXPECT_TRUE(retries.mayGo(0, now));
    // Had the success kept the count, this third failure would give 4 s and set the file aside.
    const PartRetries::Verdict again = retries.noteFailure(0, now);
    EXPECT_EQ(again.delay, seconds(1));
    EXPECT_FALSE(again.setAside);
}

} // namespace
