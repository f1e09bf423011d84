#pragma once

#include <cstdint>

#include "event/event.h"

class Dispatcher;

// Tells the counts that rate-limited lines held back once their interval is
// over, whatever thread logged them: once a second on the loop it is made
// on, and once more when it goes (the loop's end at a clean exit). Every
// program's main loop keeps one, so a burst's count comes out within its
// interval and a second after the burst, not when the program ends.
class HeldCountClock : public Clock {
public:
    static constexpr int64_t kPeriodMicros = 1000 * 1000;

    // Starts ticking on the dispatcher (null: the current thread's).
    explicit HeldCountClock(Dispatcher* dispatcher = nullptr);
    ~HeldCountClock() override;

    void onTick() override;
};
