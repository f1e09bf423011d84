/*
 * Binds a Thread to the constructing thread and turns stop requests into an activated loop event.
 */
#include "event/main_thread.h"

MainThread::MainThread()
    : mStopEvent(&dispatcher()),
      mHeldCounts(&dispatcher())
{
    makeCurrent(this);
}

MainThread::~MainThread()
{
    if (current() == this)
        makeCurrent(nullptr);
}

void MainThread::run()
{
    Thread::run();
}

void MainThread::stop()
{
    mStopEvent.activate();
}
