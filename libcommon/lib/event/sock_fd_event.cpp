/*
 * Sets up a read and a write event on one descriptor and moves their registrations from one pair
 * to another, half by half.
 */
#include "event/sock_fd_event.h"

#include "event/dispatcher.h"

#include <initializer_list>

SockFdEvent::SockFdEvent()
    : mWrite(this, EV_WRITE),
      mRead(this, EV_READ)
{ }

SockFdEvent::~SockFdEvent() = default;

void SockFdEvent::assign(int fd, Dispatcher* dispatcher)
{
    event_base* base = Event_::baseOf(dispatcher);
    for (WrappedFd* half : {&mWrite, &mRead}) {
        half->unassign();
        half->Event_::assign(base, fd, half->mEvents | EV_PERSIST);
    }
}

void SockFdEvent::unassign()
{
    mWrite.unassign();
    mRead.unassign();
}

void SockFdEvent::takeOver(WrappedFd& target, WrappedFd& source)
{
    // Done first, so a target whose source half is unassigned ends up unassigned too.
    target.unassign();
    if (!source.assigned())
        return;
    event_del(source.raw());
    event_base* base = nullptr;
    evutil_socket_t fd = -1;
    short events = 0;
    // The null arguments skip the callback and its argument: base, descriptor and event flags
    // carry over, not whether it was pending.
    event_get_assignment(source.raw(), &base, &fd, &events, nullptr, nullptr);
    source.unassign();
    target.Event_::assign(base, fd, events);
}

SockFdEvent& SockFdEvent::operator=(SockFdEvent&& other)
{
    if (this != &other) {
        takeOver(mWrite, other.mWrite);
        takeOver(mRead, other.mRead);
    }
    return *this;
}
