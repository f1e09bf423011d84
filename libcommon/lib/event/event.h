#pragma once

#include <cstdint>
#include <event2/event.h>
#include <event2/event_struct.h>
#include <sys/time.h>

class Dispatcher;

// The base of all events: one libevent event held in place, whose callback
// becomes a virtual call on the dispatcher's thread. A null dispatcher means
// the dispatcher of the calling framework thread.
class Event_ {
public:
    explicit Event_(Dispatcher* dispatcher = nullptr);
    // A descriptor event (persistent). Given a dispatcher it stays off until
    // enable(); without one it is added to the current thread's loop at once.
    Event_(int fd, short events, Dispatcher* dispatcher = nullptr);
    virtual ~Event_();
    Event_(const Event_&) = delete;
    Event_& operator=(const Event_&) = delete;

    virtual void onEvent() { }
    virtual void onReadable() { }
    virtual void onWritable() { }

    // Runs onEvent on the dispatcher's thread; safe from any thread. Activating
    // again before the callback ran does not run it twice.
    void activate();
    void enable();
    void disable();
    int fd() const;
    bool assigned() const { return mAssigned; }
    bool pending() const;

    static void trampoline(evutil_socket_t fd, short what, void* argument);

protected:
    friend class SockFdEvent;
    struct Unassigned { };
    explicit Event_(Unassigned) { }

    // The base of the given dispatcher, or of the calling framework thread's
    // when none is given (null outside a framework thread).
    static event_base* baseOf(Dispatcher* dispatcher);
    void assign(event_base* base, int fd, short events);
    void unassign();
    event* raw() { return &mEvent; }

private:
    event mEvent{};
    bool mAssigned = false;
};

// Hands work to its dispatcher's thread when activated.
class Event : public Event_ {
public:
    explicit Event(Dispatcher* dispatcher = nullptr)
        : Event_(dispatcher)
    { }
};

// A one-shot timeout.
class Timer : public Event_ {
public:
    explicit Timer(Dispatcher* dispatcher = nullptr)
        : Event_(dispatcher)
    { }

    // Replaces a pending arm with this timeout.
    virtual void start(const timeval& timeout);
    void start(int64_t microseconds);
};

// A periodic timer: each expiry re-arms with the period before the handler
// (onTick) runs, so a slow handler does not stretch the interval.
class Clock : public Timer {
public:
    explicit Clock(Dispatcher* dispatcher = nullptr)
        : Timer(dispatcher)
    { }

    using Timer::start;
    void start(const timeval& period) override;
    void rearm();

    void onEvent() final;
    virtual void onTick() { }

private:
    timeval mPeriod{0, 0};
};

class FdEvent : public Event_ {
public:
    FdEvent(int fd, short events, Dispatcher* dispatcher)
        : Event_(fd, events, dispatcher)
    { }

protected:
    explicit FdEvent(Unassigned u)
        : Event_(u)
    { }
};

// A persistent signal event. Given a dispatcher it stays off until enable().
class SigEvent : public Event_ {
public:
    explicit SigEvent(int signal, Dispatcher* dispatcher = nullptr);
};
