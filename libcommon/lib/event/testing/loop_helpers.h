#pragma once

// Test support: running code on a loop's thread and waiting for a condition.
// Only tests include this.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "event/dispatcher_thread.h"
#include "event/event.h"

namespace Testing {

// Runs a function on the worker's loop and waits until it has run.
template <class F>
void onLoop(DispatcherThread& worker, F&& f)
{
    struct Call : Event {
        Call(Dispatcher* d, F& f)
            : Event(d),
              fn(f)
        { }
        void onEvent() override
        {
            fn();
            done = true;
        }
        F& fn;
        std::atomic<bool> done{false};
    } call(&worker.dispatcher(), f);
    call.activate();
    while (!call.done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Polls the condition every millisecond, as many times as the timeout has
// milliseconds (thirty seconds unless given: a bound on a hang, many times
// what any wait takes on a loaded machine).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    for (long i = 0; i < static_cast<long>(timeout.count()); ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

} // namespace Testing
