/*
 * Checks how blocking a signal affects the calling thread and threads started from it.
 */
#include "util/os/signal.h"

#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

namespace {
bool blockedHere(int signal)
{
    sigset_t set;
    // With a null new set this only reads the mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &set);
    return sigismember(&set, signal);
}
} // namespace

TEST(SignalMask, BlocksOnlyTheCallingThreadAndIsInherited)
{
    ASSERT_EQ(blockSignal(SIGUSR2), 0);
    EXPECT_TRUE(blockedHere(SIGUSR2));
    bool childBlocked = false;
    std::thread([&] { childBlocked = blockedHere(SIGUSR2); }).join();
    EXPECT_TRUE(childBlocked);

    // The child starts with the signal blocked and unblocks its own copy; the parent's mask must
    // not change.
    std::thread([] { unblockSignal(SIGUSR2); }).join();
    EXPECT_TRUE(blockedHere(SIGUSR2));

    ASSERT_EQ(unblockSignal(SIGUSR2), 0);
    EXPECT_FALSE(blockedHere(SIGUSR2));
}
