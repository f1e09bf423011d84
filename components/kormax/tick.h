#pragma once

#include <functional>

#include "event/event_hook.h"

// A periodic clock that calls a function on every expiry.
class Tick : public EventHook<Tick, void, Clock> {
public:
    Tick(std::function<void()> function, Dispatcher* dispatcher)
        : EventHook(this, &Tick::fire, dispatcher),
          mFunction(std::move(function))
    { }
    ~Tick() override { disable(); }

private:
    void fire()
    {
        if (mFunction)
            mFunction();
    }

    std::function<void()> mFunction;
};
