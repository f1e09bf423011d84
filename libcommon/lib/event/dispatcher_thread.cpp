#include "event/dispatcher_thread.h"

#include "util/log.h"

DispatcherThread::DispatcherThread(const char* name, std::function<void()> onExit)
    : mStartEvent(this, &dispatcher()),
      mOnExit(std::move(onExit))
{
    mStartEvent.activate();
    // Without an event base the loop returns at once and the start event
    // would never run: count the thread as running when its body starts
    // rather than wait for ever.
    const bool loopless = dispatcher().base() == nullptr;
    if (loopless)
        LOG_ERROR << "DispatcherThread " << (name ? name : "") << ": no event base, thread will not serve events";
    start(name, !loopless);
}

DispatcherThread::~DispatcherThread()
{
    stopAndJoin();
}

void DispatcherThread::stopLoop()
{
    if (requestStop())
        dispatcher().breakLoop();
}

void DispatcherThread::stopAndJoin()
{
    stopLoop();
    join();
}

void DispatcherThread::onStop()
{
    if (mOnExit)
        mOnExit();
}
