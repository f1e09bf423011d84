/*
 * Checks that held counts reach a limiter's report without a further line being logged. Each test
 * puts a HeldCountClock on a worker's loop, holds some lines and reads what Told recorded: in one
 * test from a tick, in the other from the clock's destruction.
 */
#include "event/held_count_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "util/log_rate_limit.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Testing::onLoop;
using Testing::waitUntil;

// What a limiter's report was given, and when.
struct Told {
    void report(uint64_t held)
    {
        // The report can arrive on the loop's thread while the test thread polls size(), hence the
        // lock.
        std::lock_guard<std::mutex> lock(mutex);
        counts.push_back(held);
        times.push_back(steady_clock::now());
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counts.size();
    }

    std::mutex mutex;
    std::vector<uint64_t> counts;
    std::vector<steady_clock::time_point> times;
};

// A burst on another thread, then nothing: no later line carries its count,
// and the loop's clock tells it once its interval is over.
TEST(HeldCountClock, ABurstThatEndsIsToldByTheLoopWithoutAnyFurtherLine)
{
    DispatcherThread worker("held counts");
    auto clock = std::make_unique<HeldCountClock>(&worker.dispatcher());
    Told told;
    const milliseconds interval(300);
    LogRateLimit limit(interval);
    limit.setReport([&told](uint64_t held) { told.report(held); });
    steady_clock::time_point first;
    std::thread burst([&] {
        uint64_t held = 0;
        first = steady_clock::now();
        ASSERT_TRUE(limit.allow(held, first));
        // The first line passed, so these four fall inside the 300 ms and are held: the count
        // becomes 4.
        for (int line = 0; line < 4; ++line)
            ASSERT_FALSE(limit.allow(held));
    });
    burst.join();
    ASSERT_TRUE(waitUntil([&] { return told.size() > 0; })) << "the count is told while the program runs";
    // Destroying the clock on its own loop means no tick runs meanwhile; its last flush must not
    // tell the 4 again.
    onLoop(worker, [&] { clock.reset(); });
    worker.stopAndJoin();
    std::lock_guard<std::mutex> lock(told.mutex);
    EXPECT_EQ(told.counts, std::vector<uint64_t>{4}) << "once, with every line held";
    EXPECT_GE(told.times[0] - first, interval) << "not before the interval is over";
}

TEST(HeldCountClock, WhatIsHeldWhenTheLoopEndsIsToldThen)
{
    DispatcherThread worker("held counts");
    auto clock = std::make_unique<HeldCountClock>(&worker.dispatcher());
    Told told;
    // With an hour's interval no tick finds the count due, so it takes the flush at destruction to
    // report it: three lines, one passed, two held.
    LogRateLimit limit(std::chrono::hours(1));
    limit.setReport([&told](uint64_t held) { told.report(held); });
    uint64_t held = 0;
    ASSERT_TRUE(limit.allow(held));
    ASSERT_FALSE(limit.allow(held));
    ASSERT_FALSE(limit.allow(held));
    onLoop(worker, [&] { clock.reset(); });
    std::lock_guard<std::mutex> lock(told.mutex);
    EXPECT_EQ(told.counts, std::vector<uint64_t>{2});
}

} // namespace
