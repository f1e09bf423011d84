#pragma once

#include <functional>

#include "event/event.h"
#include "event/thread.h"

// A named Thread running its dispatcher's loop. The constructor returns once
// the loop runs, so events activated from then on are served.
class DispatcherThread : public Thread {
public:
    explicit DispatcherThread(const char* name, std::function<void()> onExit = {});
    ~DispatcherThread() override;

protected:
    void onStop() override;

private:
    // Runs on the loop's first pass and reports the thread as started.
    class StartEvent : public Event {
    public:
        StartEvent(DispatcherThread* owner, Dispatcher* dispatcher)
            : Event(dispatcher),
              mOwner(owner)
        { }
        void onEvent() override { mOwner->notifyStarted(); }

    private:
        DispatcherThread* mOwner;
    };

    StartEvent mStartEvent;
    std::function<void()> mOnExit;
};
