// The program's stop: from another thread it ends the main loop and asks the
// upload threads to stop without waiting for them; disarmed, it does nothing.
#include "shutdown.h"

#include <gtest/gtest.h>

#include <thread>

#include "event/dispatcher_thread.h"
#include "event/main_thread.h"

namespace {

TEST(NubrixShutdown, StopFromAnotherThreadEndsTheLoopAndAsksTheThreadsToStop)
{
    MainThread main;
    DispatcherThread upload("upload");
    DispatcherThread worker("worker0");
    int syncStops = 0;
    Nubrix::Shutdown shutdown(main, [&syncStops] { ++syncStops; });
    shutdown.addThread(&upload);
    shutdown.addThread(&worker);

    std::thread caller([&shutdown] {
        shutdown.stop();
        shutdown.stop(); // a second stop meets loops already broken
    });
    main.run();
    caller.join();
    EXPECT_EQ(syncStops, 2);
    EXPECT_NE(upload.state(), Thread::kRunning);
    EXPECT_NE(worker.state(), Thread::kRunning);
    upload.join();
    worker.join();
    EXPECT_EQ(upload.state(), Thread::kStopped);

    // A stop from one of the stopped threads' own work, after disarming, is
    // ignored: nothing it names may still exist.
    shutdown.disarm();
    shutdown.stop();
    EXPECT_EQ(syncStops, 2);
}

} // namespace
