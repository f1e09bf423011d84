/*
 * Tests the priority change with and without the right to make it. Each attempt runs in a thread
 * of its own, which reads back its policy and priority before it ends, so the test's thread stays
 * ordinary. The join makes the results ready to read.
 */
#include "util/os/thread_priority.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "util/testing/without_realtime_right.h"

namespace {

// The -1 values mark fields not yet filled in.
struct Outcome {
    int result = -1;
    int policy = -1;
    int priority = -1;
};

// Raises a fresh thread of the ordinary policy and reads back what it got.
Outcome raiseOnAThread()
{
    Outcome o;
    std::thread([&o] {
        o.result = raiseToRealtimePriority();
        sched_param param{};
        pthread_getschedparam(pthread_self(), &o.policy, &param);
        o.priority = param.sched_priority;
    }).join();
    return o;
}

} // namespace

TEST(ThreadPriority, TheCallingThreadRunsFirstInFirstOutAtTheLowestRealtimePriority)
{
    // Without the right the call would fail with EPERM, which the other test covers.
    if (!Testing::processMayUseRealtime())
        GTEST_SKIP() << "this process may not use a real-time policy";
    const Outcome o = raiseOnAThread();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.policy, SCHED_FIFO);
    EXPECT_EQ(o.priority, sched_get_priority_min(SCHED_FIFO));
    // Only the calling thread: this one keeps its policy.
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    EXPECT_EQ(policy, SCHED_OTHER);
}

TEST(ThreadPriority, WithoutTheRightTheThreadKeepsItsPolicyAndTheErrorComesBack)
{
    // Declared before the attempt, so that it is in place when the new thread starts.
    Testing::WithoutRealtimeRight unprivileged;
    const Outcome o = raiseOnAThread();
    EXPECT_EQ(o.result, EPERM);
    EXPECT_EQ(o.policy, SCHED_OTHER);
    EXPECT_EQ(o.priority, 0);
}
