#pragma once

#include "event/event_hook.h"
#include "message_router/message_router.h"

// Tells the co-processor that a program is still alive while a long
// operation blocks the router's thread: an empty reply on id 0 at once and
// then every second from another dispatcher, until stopped.
class Keepalive {
public:
    Keepalive(MessageRouter& router, Dispatcher* dispatcher);
    ~Keepalive();
    Keepalive(const Keepalive&) = delete;
    Keepalive& operator=(const Keepalive&) = delete;

    // Pings at once and (re-)arms the one-second period from now.
    void start();
    void stop();

private:
    void ping();

    MessageRouter& mRouter;
    EventHook<Keepalive, void, Clock> mClock;
};
