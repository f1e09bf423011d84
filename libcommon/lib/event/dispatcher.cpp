#include "event/dispatcher.h"

#include <cerrno>
#include <ctime>
#include <event2/event.h>
#include <event2/thread.h>

#include "util/log.h"

namespace {

constexpr long kKeepAliveSeconds = 6000;
constexpr int kDestroyChecks = 50;
constexpr long kDestroyCheckNanoseconds = 100L * 1000 * 1000;

void enableThreadSupportOnce()
{
    // Lets events of any base be added, removed and activated from any thread.
    static const int once = evthread_use_pthreads();
    (void)once;
}

void keepAliveCallback(evutil_socket_t, short, void*) { }

void sleepFully(long nanoseconds)
{
    timespec remaining{0, nanoseconds};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) { }
}

} // namespace

Dispatcher::Dispatcher()
{
    enableThreadSupportOnce();
    event_config* config = event_config_new();
    if (config) {
        // Without a time cache every timeout is measured from the moment it is
        // armed and every wait from the moment the loop goes to sleep, so a
        // slow callback does not make the timers after it fire late.
        if (event_config_require_features(config, EV_FEATURE_FDS) == 0
            && event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST) == 0
            && event_config_set_flag(config, EVENT_BASE_FLAG_NO_CACHE_TIME) == 0)
            mBase = event_base_new_with_config(config);
        event_config_free(config);
    }
    if (mBase)
        mKeepAlive = event_new(mBase, -1, EV_PERSIST, keepAliveCallback, nullptr);
}

Dispatcher::~Dispatcher()
{
    event_base* base = mBase;
    mBase = nullptr;
    if (mRunning.load(std::memory_order_acquire)) {
        LOG_CRITICAL << "Attempt to destroy dispatcher while running - attempting safe cleanup";
        if (base)
            event_base_loopbreak(base);
        for (int i = 0; i < kDestroyChecks && mRunning.load(std::memory_order_acquire); ++i) {
            sleepFully(kDestroyCheckNanoseconds);
            // A break that lands after run() set the flag but before the loop
            // entered libevent is forgotten when it enters: ask again.
            if (base && mRunning.load(std::memory_order_acquire))
                event_base_loopbreak(base);
        }
    }
    if (mKeepAlive)
        event_free(mKeepAlive);
    if (base)
        event_base_free(base);
}

void Dispatcher::run()
{
    event_base* base = mBase;
    if (!base)
        return;
    mRunning.store(true);
    const timeval keepAlive{kKeepAliveSeconds, 0};
    event_add(mKeepAlive, &keepAlive);
    event_base_loop(base, 0);
    event_del(mKeepAlive);
    mRunning.store(false);
}

void Dispatcher::breakLoop()
{
    if (mBase)
        event_base_loopbreak(mBase);
}
