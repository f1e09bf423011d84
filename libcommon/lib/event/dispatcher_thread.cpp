#include "event/dispatcher_thread.h"

DispatcherThread::DispatcherThread(const char* name, std::function<void()> onExit)
    : mStartEvent(this, &dispatcher()), mOnExit(std::move(onExit))
{
    mStartEvent.activate();
    start(name, false);
}

DispatcherThread::~DispatcherThread()
{
    if (requestStop())
        dispatcher().breakLoop();
    join();
}

void DispatcherThread::onStop()
{
    if (mOnExit)
        mOnExit();
}
