#include "event/dispatcher.h"

#include <atomic>
#include <chrono>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <string>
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

namespace {

// One destruction of a dispatcher whose loop has just started. The loop's
// thread is held between setting its running flag and entering libevent
// while the destroyer's first loop break queues for the same base lock, so
// that break often lands before the loop starts, where libevent forgets it.
struct RacedDestruction {
    Dispatcher* dispatcher = new Dispatcher;
    std::thread loop;
    std::thread destroyer;
    std::string log;
    steady_clock::duration took{};

    void run()
    {
        // An hour-long one-shot timeout gives the base an event to iterate
        // over; the base frees it.
        const timeval hour{3600, 0};
        event_base_once(
            dispatcher->base(), -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) {}, nullptr, &hour);
        // The base lock is held while the iteration's callback runs.
        event_base_foreach_event(dispatcher->base(), &RacedDestruction::whileLocked, this);
        destroyer.join();
        loop.join();
    }

    static int whileLocked(const event_base*, const event*, void* argument)
    {
        auto* self = static_cast<RacedDestruction*>(argument);
        self->loop = std::thread([self] { self->dispatcher->run(); });
        while (!self->dispatcher->running())
            std::this_thread::yield();
        self->destroyer = std::thread([self] {
            const auto started = steady_clock::now();
            self->log = Testing::captureLog([self] { delete self->dispatcher; });
            self->took = steady_clock::now() - started;
        });
        std::this_thread::sleep_for(milliseconds(20));
        return 1; // one event is enough
    }
};

} // namespace

TEST(Dispatcher, DestroyedWhileRunningBreaksTheLoopAndWaitsForIt)
{
    const std::string line = "Attempt to destroy dispatcher while running - attempting safe cleanup\n";
    for (int round = 0; round < 10; ++round) {
        // Destruction returns only once the loop has left its base (the
        // address sanitizer build catches a loop still using a freed base),
        // and a break that the starting loop forgot is given again: far
        // sooner than the 5 s after which it would give up (a loaded machine
        // takes a second or two at most).
        RacedDestruction raced;
        raced.run();
        EXPECT_LT(raced.took, seconds(4)) << "round " << round;
        EXPECT_EQ(raced.log.find("*critical* libcommon/lib/event/dispatcher:"), 0u) << raced.log;
        EXPECT_EQ(raced.log.size() - raced.log.find(line), line.size()) << "one critical line only: " << raced.log;
    }
}
