#include "event/dispatcher.h"

#include <atomic>
#include <chrono>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <thread>

#include "util/log.h"

using namespace std::chrono;

TEST(Dispatcher, KeepAliveKeepsAnEmptyLoopRunning)
{
    Dispatcher dispatcher;
    ASSERT_NE(dispatcher.base(), nullptr);
    std::thread loop([&] { dispatcher.run(); });
    while (!dispatcher.running())
        std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(dispatcher.running());
    dispatcher.breakLoop();
    loop.join();
    EXPECT_FALSE(dispatcher.running());
}

TEST(Dispatcher, UsesABackendThatWatchesAnyDescriptor)
{
    Dispatcher dispatcher;
    EXPECT_NE(event_base_get_features(dispatcher.base()) & EV_FEATURE_FDS, 0);
}

TEST(Dispatcher, DestroyedWhileRunningBreaksTheLoopAndWaitsForIt)
{
    setLogOutput(0);
    auto* dispatcher = new Dispatcher;
    std::atomic<bool> loopReturned{false};
    std::thread loop([&] {
        dispatcher->run();
        loopReturned = true;
    });
    while (!dispatcher->running())
        std::this_thread::sleep_for(milliseconds(1));

    ::testing::internal::CaptureStdout();
    delete dispatcher;
    // The loop has stopped before its base was freed.
    EXPECT_TRUE(loopReturned.load());
    const std::string out = ::testing::internal::GetCapturedStdout();
    loop.join();
    setLogOutput(-1);

    const std::string line = "Attempt to destroy dispatcher while running - attempting safe cleanup\n";
    EXPECT_EQ(out.find("*critical* libcommon/lib/event/dispatcher:"), 0u) << out;
    EXPECT_EQ(out.size() - out.find(line), line.size()) << "one critical line only: " << out;
}
