#include "event/dispatcher.h"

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
    std::thread loop([&] { dispatcher->run(); });
    while (!dispatcher->running())
        std::this_thread::sleep_for(milliseconds(1));

    ::testing::internal::CaptureStdout();
    delete dispatcher;
    const std::string out = ::testing::internal::GetCapturedStdout();
    loop.join();
    setLogOutput(-1);

    EXPECT_NE(out.find("*critical* libcommon/lib/event/dispatcher:"), std::string::npos) << out;
    EXPECT_NE(out.find("Attempt to destroy dispatcher while running - attempting safe cleanup"), std::string::npos);
}
