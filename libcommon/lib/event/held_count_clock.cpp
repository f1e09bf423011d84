/*
 * Drives the rate limiter's flushes from a loop timer: due counts on each tick, everything on
 * destruction.
 */
#include "event/held_count_clock.h"

#include "util/log_rate_limit.h"

HeldCountClock::HeldCountClock(Dispatcher* dispatcher)
    : Clock(dispatcher)
{
    start(kPeriodMicros);
}

HeldCountClock::~HeldCountClock()
{
    disable();
    LogRateLimit::flushAll();
}

void HeldCountClock::onTick()
{
    LogRateLimit::flushAllDue();
}
