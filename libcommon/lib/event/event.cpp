/*
 * Ties libevent events to virtual handlers. A constructor finds the base, assigns the embedded
 * event with the object itself as argument, and libevent later calls the trampoline, which picks
 * the handler from the result flags. Without a base the event stays unassigned, and arming or
 * activating it does nothing.
 */
#include "event/event.h"

#include "event/dispatcher.h"
#include "event/thread.h"
#include "util/log.h"

event_base* Event_::baseOf(Dispatcher* dispatcher)
{
    if (!dispatcher) {
        Thread* current = Thread::current();
        if (!current) {
            LOG_ERROR << "event made without a dispatcher outside a framework thread";
            return nullptr;
        }
        dispatcher = &current->dispatcher();
    }
    return dispatcher->base();
}

Event_::Event_(Dispatcher* dispatcher)
{
    assign(baseOf(dispatcher), -1, 0);
}

Event_::Event_(int fd, short events, Dispatcher* dispatcher)
{
    assign(baseOf(dispatcher), fd, events | EV_PERSIST);
    // Without a dispatcher the caller is on the loop's own thread, so no callback can arrive
    // before the constructors have finished.
    if (!dispatcher)
        enable();
}

Event_::~Event_()
{
    unassign();
}

void Event_::assign(event_base* base, int fd, short events)
{
    if (!base)
        return;
    event_assign(&mEvent, base, fd, events, &Event_::trampoline, this);
    mAssigned = true;
}

void Event_::unassign()
{
    if (mAssigned) {
        event_del(&mEvent);
        mAssigned = false;
    }
}

void Event_::activate()
{
    // EV_TIMEOUT is only the result flag handed to the trampoline: with no read or write bit set,
    // it leads to onEvent.
    if (mAssigned)
        event_active(&mEvent, EV_TIMEOUT, 1);
}

void Event_::enable()
{
    if (mAssigned)
        event_add(&mEvent, nullptr);
}

void Event_::disable()
{
    if (mAssigned)
        event_del(&mEvent);
}

int Event_::fd() const
{
    return mAssigned ? static_cast<int>(event_get_fd(&mEvent)) : -1;
}

bool Event_::pending() const
{
    return mAssigned && event_pending(&mEvent, EV_READ | EV_WRITE | EV_SIGNAL | EV_TIMEOUT, nullptr) != 0;
}

void Event_::trampoline(evutil_socket_t, short what, void* argument)
{
    auto* self = static_cast<Event_*>(argument);
    if (what & EV_READ)
        self->onReadable();
    if (what & EV_WRITE)
        self->onWritable();
    if (!(what & (EV_READ | EV_WRITE)))
        self->onEvent();
}

void Timer::start(const timeval& timeout)
{
    if (!assigned())
        return;
    event_del(raw());
    event_add(raw(), &timeout);
}

void Timer::start(int64_t microseconds)
{
    timeval timeout;
    // 2500000 becomes 2 s and 500000 us. The call below is virtual, so a Clock records the value
    // as its period too.
    timeout.tv_sec = static_cast<time_t>(microseconds / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    start(timeout);
}

void Clock::start(const timeval& period)
{
    mPeriod = period;
    Timer::start(period);
}

void Clock::rearm()
{
    Timer::start(mPeriod);
}

void Clock::onEvent()
{
    // Armed first, so onTick can call disable() and the clock stays off.
    rearm();
    onTick();
}

SigEvent::SigEvent(int signal, Dispatcher* dispatcher)
    : Event_(Unassigned{})
{
    assign(baseOf(dispatcher), signal, EV_SIGNAL | EV_PERSIST);
    if (!dispatcher)
        enable();
}
