/*
 * Repeats an empty reply from a clock callback into this object, so stop() and the destructor both
 * disable the clock.
 */
#include "message_router/keepalive.h"

Keepalive::Keepalive(MessageRouter& router, Dispatcher* dispatcher)
    : mRouter(router),
      mClock(this, &Keepalive::ping, dispatcher)
{ }

Keepalive::~Keepalive()
{
    mClock.disable();
}

void Keepalive::ping()
{
    (void)mRouter.sendReply(0, nullptr, 0);
}

void Keepalive::start()
{
    ping();
    mClock.start(1000000);
}

void Keepalive::stop()
{
    mClock.disable();
}
