#include "event/dispatcher.h"

#include <atomic>
#include <chrono>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <thread>

#include "util/log.h"
#include "util/testing/log_capture.h"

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
    auto* dispatcher = new Dispatcher;
    std::thread loop([&] { dispatcher->run(); });
    while (!dispatcher->running())
        std::this_thread::sleep_for(milliseconds(1));

    // Destruction returns only once the loop has left its base (the address
    // sanitizer build catches a loop still using a freed base).
    const std::string out = Testing::captureLog([&] { delete dispatcher; });
    loop.join();

    const std::string line = "Attempt to destroy dispatcher while running - attempting safe cleanup\n";
    EXPECT_EQ(out.find("*critical* libcommon/lib/event/dispatcher:"), 0u) << out;
    EXPECT_EQ(out.size() - out.find(line), line.size()) << "one critical line only: " << out;
}
