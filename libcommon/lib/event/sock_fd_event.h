#pragma once

#include "event/event.h"

// Read and write readiness on one socket as a pair of descriptor events
// whose callbacks land on the pair, so a subclass overrides onReadable and
// onWritable once for both halves.
class SockFdEvent {
public:
    SockFdEvent();
    virtual ~SockFdEvent();
    SockFdEvent(const SockFdEvent&) = delete;
    SockFdEvent& operator=(const SockFdEvent&) = delete;
    // Takes over the other pair's registrations; neither half is pending
    // afterwards, the new owner enables what it needs.
    SockFdEvent& operator=(SockFdEvent&& other);

    virtual void onEvent() { }
    virtual void onReadable() { }
    virtual void onWritable() { }

    // Assigns both halves to the descriptor (persistent, not yet enabled) on
    // the given dispatcher, or on the calling framework thread's when it is
    // null; outside a framework thread both halves stay unassigned.
    void assign(int fd, Dispatcher* dispatcher);
    // Removes both halves from their loop (before the descriptor is closed).
    void unassign();

    class WrappedFd : public FdEvent {
    public:
        WrappedFd(SockFdEvent* owner, short events)
            : FdEvent(Unassigned{}),
              mOwner(owner),
              mEvents(events)
        { }
        void onEvent() override { mOwner->onEvent(); }
        void onReadable() override { mOwner->onReadable(); }
        void onWritable() override { mOwner->onWritable(); }

    private:
        friend class SockFdEvent;
        SockFdEvent* mOwner;
        short mEvents;
    };

    WrappedFd& readHalf() { return mRead; }
    WrappedFd& writeHalf() { return mWrite; }
    int fd() const { return mRead.assigned() ? mRead.fd() : mWrite.fd(); }

private:
    static void takeOver(WrappedFd& target, WrappedFd& source);

    WrappedFd mWrite;
    WrappedFd mRead;
};
