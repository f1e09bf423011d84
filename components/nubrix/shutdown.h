#pragma once

#include <functional>
#include <mutex>
#include <vector>

class DispatcherThread;
class MainThread;

namespace Nubrix {

// nubrix's one way to end itself (a new cloud environment, a cloud client
// that gave up): the upload stops syncing, the upload threads are asked to
// stop and the main loop ends; the teardown after the loop joins the
// threads. Nothing here waits, so any thread may call stop(), also one of
// the upload threads, and a transfer in progress never holds it up.
//
//   Nubrix::Shutdown shutdown(mainThread, [&] { scheduler.stopSync(); });
//   shutdown.addThread(&schedulerThread);
//   gateway.client().setRestartAction([&shutdown] { shutdown.stop(); });
//   ...
//   shutdown.disarm();   // before the threads go
class Shutdown {
public:
    Shutdown(MainThread& main, std::function<void()> stopSync);

    // Main thread, before any stop().
    void addThread(DispatcherThread* thread) { mThreads.push_back(thread); }
    void setStopSync(std::function<void()> stopSync);

    // Any thread; again while stopping only meets loops already broken.
    void stop();
    // From here on stop() does nothing (the threads are going away).
    void disarm();

private:
    std::mutex mMutex; // guards every field; held through stop()
    MainThread& mMain;
    std::function<void()> mStopSync;
    std::vector<DispatcherThread*> mThreads;
    bool mArmed = true;
};

} // namespace Nubrix
