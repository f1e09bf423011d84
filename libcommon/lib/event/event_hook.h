#pragma once

#include <type_traits>

#include "event/event.h"

namespace detail {

// Routes the firing of a base event to one virtual: onEvent for Event and
// Timer, onTick for Clock (whose onEvent re-arms first).
template <class Base, bool IsClock = std::is_base_of<Clock, Base>::value>
class HookSlot : public Base {
public:
    using Base::Base;
    virtual void fire() = 0;
    void onEvent() override { fire(); }
};

template <class Base>
class HookSlot<Base, true> : public Base {
public:
    using Base::Base;
    virtual void fire() = 0;
    void onTick() override { fire(); }
};

} // namespace detail

// Forwards an Event, Timer or Clock to a member function of its owner.
template <class Owner, class R, class Base>
class EventHook : public detail::HookSlot<Base> {
public:
    using Member = R (Owner::*)();

    EventHook(Owner* owner, Member member, Dispatcher* dispatcher = nullptr)
        : detail::HookSlot<Base>(dispatcher),
          mOwner(owner),
          mMember(member)
    { }
    // Off before anything of the hook goes: a callback that starts on the
    // dispatcher's thread while a base destructor runs would make its virtual
    // call through a vtable that no longer has the slot. Taking the event off
    // here waits for a callback in progress and lets no new one start.
    ~EventHook() override { this->unassign(); }

    void fire() override { (void)(mOwner->*mMember)(); }

private:
    Owner* mOwner;
    Member mMember;
};
