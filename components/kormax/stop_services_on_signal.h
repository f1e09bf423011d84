#pragma once

#include <memory>

#include "event/event.h"
#include "event/event_hook.h"
#include "event/main_thread.h"
#include "service_control.h"

// kormax's clean end: on SIGTERM, and on SIGINT unless whoever started
// kormax left SIGINT ignored (a program started in the background of a
// script, which keeps Ctrl-C for itself), the service switch switches off
// every program it has on, the last switched on first, and then the main
// loop ends, so that main tears everything down in the reverse order of
// construction. Further signals while the programs stop are only logged.
//
// Main thread: the signals are taken there, and so is the retry when the
// switch's mailbox is full.
//
//   handlers.add<StopServicesOnSignal>(serviceControl, mainThread);  // once the switch exists
//   mainThread.dispatcher().run();   // returns once the programs are off
class StopServicesOnSignal {
public:
    StopServicesOnSignal(ServiceControl& control, MainThread& main);
    StopServicesOnSignal(const StopServicesOnSignal&) = delete;
    StopServicesOnSignal& operator=(const StopServicesOnSignal&) = delete;

private:
    class Signal : public SigEvent {
    public:
        Signal(int signal, StopServicesOnSignal* owner, Dispatcher* dispatcher);
        void onEvent() override;

    private:
        int mSignal;
        StopServicesOnSignal* mOwner;
    };

    void onSignal(int signal);
    void askSwitch();

    ServiceControl& mControl;
    MainThread& mMain;
    bool mStopping = false;
    EventHook<StopServicesOnSignal, void, Timer> mRetry;
    Signal mTerminate;
    // Null when SIGINT was ignored at start.
    std::unique_ptr<Signal> mInterrupt;
};
