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

    // Any thread but this one. stopLoop() asks the thread to stop and breaks
    // its loop, and returns at once (a second call does nothing);
    // stopAndJoin() then waits for the thread to end. The events it serves
    // may go once stopAndJoin() has returned.
    void stopLoop();
    void stopAndJoin();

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
