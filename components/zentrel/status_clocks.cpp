/*
 * Runs two periodic callbacks on one thread of its own: each clock is a hook on that thread's
 * dispatcher, and its tick calls the function given to the constructor.
 */
#include "status_clocks.h"

StatusClocks::StatusClocks(std::function<void()> onStats, std::function<void()> onWatch)
    : mOnStats(std::move(onStats)),
      mOnWatch(std::move(onWatch)),
      mThread(std::make_unique<DispatcherThread>("status"))
{
    Dispatcher* dispatcher = &mThread->dispatcher();
    mStatsClock = std::make_unique<EventHook<StatusClocks, void, Clock>>(this, &StatusClocks::stats, dispatcher);
    mWatchClock = std::make_unique<EventHook<StatusClocks, void, Clock>>(this, &StatusClocks::watch, dispatcher);
}

StatusClocks::~StatusClocks()
{
    stop();
}

void StatusClocks::startStats(int64_t periodUs)
{
    if (mStatsClock)
        mStatsClock->start(periodUs);
}

void StatusClocks::startWatch(int64_t periodUs)
{
    if (mWatchClock)
        mWatchClock->start(periodUs);
}

void StatusClocks::stopWatch()
{
    if (mWatchClock)
        mWatchClock->disable();
}

void StatusClocks::stop()
{
    // A null thread marks a finished stop, so the destructor may follow an explicit stop().
    if (!mThread)
        return;
    // The hooks are destroyed only after the join, so a tick still running finds its hook alive.
    mStatsClock->disable();
    mWatchClock->disable();
    mThread->stopAndJoin();
    mStatsClock.reset();
    mWatchClock.reset();
    mThread.reset();
}
