/*
 * Turns the first SIGTERM or SIGINT into a request to the service switch to stop its programs, and
 * ends the main loop from the callback that reports them stopped. When the switch cannot take the
 * request, a timer asks again until it does.
 */
#include "stop_services_on_signal.h"

#include <csignal>
#include <cstring>

#include "util/log.h"

namespace {

constexpr int64_t kRetryUs = 100000;

// A null new action only reads the current one; a failed query counts as not ignored.
bool ignoredAtStart(int signal)
{
    struct sigaction current;
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

StopServicesOnSignal::Signal::Signal(int signal, StopServicesOnSignal* owner, Dispatcher* dispatcher)
    : SigEvent(signal, dispatcher),
      mSignal(signal),
      mOwner(owner)
{
    enable();
}

void StopServicesOnSignal::Signal::onEvent()
{
    mOwner->onSignal(mSignal);
}

StopServicesOnSignal::StopServicesOnSignal(ServiceControl& control, MainThread& main)
    : mControl(control),
      mMain(main),
      mRetry(this, &StopServicesOnSignal::askSwitch, &main.dispatcher()),
      mTerminate(SIGTERM, this, &main.dispatcher())
{
    if (!ignoredAtStart(SIGINT))
        mInterrupt = std::make_unique<Signal>(SIGINT, this, &main.dispatcher());
}

void StopServicesOnSignal::onSignal(int signal)
{
    if (mStopping) {
        LOG_INFO << strsignal(signal) << ": already stopping";
        return;
    }
    mStopping = true;
    LOG_INFO << strsignal(signal) << ": stopping the services";
    askSwitch();
}

void StopServicesOnSignal::askSwitch()
{
    // The callback runs on the switch's thread and needs only the main loop, so it captures that
    // instead of this object.
    MainThread* main = &mMain;
    if (mControl.stopAll([main] {
            LOG_INFO << "Services stopped: exiting";
            main->stop();
        }))
        return;
    // A full mailbox empties as the switch works: ask again shortly.
    LOG_WARNING << "service switch busy: stop queued again";
    // The timer enters askSwitch directly, because onSignal would return at mStopping.
    mRetry.start(kRetryUs);
}
