#pragma once

#include <memory>
#include <utility>

#include "event/dispatcher_thread.h"

// A DispatcherThread and one object whose events live on that thread's loop,
// torn down in the only safe order: the loop stops and the thread joins (no
// callback runs any more), then the object goes (its events leave a base
// that still exists), then the thread and its base. Kept as two members of
// their owner, a reordering frees the base under live events.
//
//   ThreadBound<EventHook<Target, void, Event>> mDiscovery{
//       "monitor", [this](Dispatcher* dispatcher) {
//           return std::make_unique<EventHook<Target, void, Event>>(this, &Target::discover, dispatcher);
//       }};
//   mDiscovery->activate();
//
// A callback that waits must be woken before the ThreadBound ends: ending
// waits for it to return.
template <class T>
class ThreadBound {
public:
    // Starts the thread named name, then makes the object by make(dispatcher)
    // on the calling thread.
    template <class Make>
    ThreadBound(const char* name, Make make)
        : mThread(name),
          mObject(make(&mThread.dispatcher()))
    { }

    ~ThreadBound() { end(); }

    // Stops the loop, joins the thread and destroys the object, for an owner
    // that must be sure of it before it tears down more; the base stays until
    // the ThreadBound goes. Calling it again does nothing.
    void end()
    {
        if (mThread.requestStop())
            mThread.dispatcher().breakLoop();
        mThread.join();
        mObject.reset();
    }

    ThreadBound(const ThreadBound&) = delete;
    ThreadBound& operator=(const ThreadBound&) = delete;

    T* operator->() const { return mObject.get(); }
    T& operator*() const { return *mObject; }
    DispatcherThread& thread() { return mThread; }

private:
    DispatcherThread mThread; // declared first: destroyed last
    std::unique_ptr<T> mObject;
};
