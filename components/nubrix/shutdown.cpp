/*
 * Ends the program in a fixed order under one mutex: the sync callback, the loops of the added
 * threads, then the main loop. The mutex is not recursive, so the callback must not call back into
 * this object.
 */
#include "shutdown.h"

#include "event/dispatcher_thread.h"
#include "event/main_thread.h"

namespace Nubrix {

Shutdown::Shutdown(MainThread& main, std::function<void()> stopSync)
    : mMain(main),
      mStopSync(std::move(stopSync))
{ }

void Shutdown::setStopSync(std::function<void()> stopSync)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStopSync = std::move(stopSync);
}

void Shutdown::stop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mArmed)
        return;
    if (mStopSync)
        mStopSync();
    for (DispatcherThread* thread : mThreads)
        thread->stopLoop();
    mMain.stop();
}

void Shutdown::disarm()
{
    // Taking the mutex waits out a stop() in progress, so once this returns no call is still using
    // the threads.
    std::lock_guard<std::mutex> lock(mMutex);
    mArmed = false;
}

} // namespace Nubrix
