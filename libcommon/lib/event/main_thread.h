#pragma once

#include "event/event.h"
#include "event/held_count_clock.h"
#include "event/thread.h"

// The Thread of a program's main thread: runs the framework loop on the
// calling thread, so events made there without a dispatcher belong to it.
// Its loop tells the counts of rate-limited lines (HeldCountClock).
class MainThread : public Thread {
public:
    MainThread();
    ~MainThread() override;

    // Runs the loop until stop(); returns on the calling thread.
    void run() override;
    // Safe from any thread, also before run(): a stop asked for before the
    // loop starts ends it on its first pass.
    void stop();

private:
    // A loop break given before the loop runs is forgotten when it starts;
    // an activated event is not, so the stop travels as one.
    class StopEvent : public Event {
    public:
        explicit StopEvent(Dispatcher* dispatcher)
            : Event(dispatcher),
              mDispatcher(dispatcher)
        { }
        void onEvent() override { mDispatcher->breakLoop(); }

    private:
        Dispatcher* mDispatcher;
    };

    StopEvent mStopEvent;
    HeldCountClock mHeldCounts;
};

// Stops a main thread's loop when the signal arrives; made on that thread
// (a program's SIGTERM and SIGINT end its loop, and it tears down in order).
//
//   MainThread main;
//   StopOnSignal term(SIGTERM, main);
//   main.run();
class StopOnSignal : public SigEvent {
public:
    StopOnSignal(int signal, MainThread& main)
        : SigEvent(signal),
          mMain(main)
    { }
    void onEvent() override { mMain.stop(); }

private:
    MainThread& mMain;
};
