#pragma once

#include <chrono>

namespace Ndi {

// Holds a sender to a frame rate: each wait returns when the previous frame's
// duration has passed. A sender that fell more than two frames behind starts
// afresh instead of sending a burst.
class Pacer {
public:
    void wait(std::chrono::nanoseconds frameDuration);

private:
    bool mStarted = false;
    std::chrono::steady_clock::time_point mDue;
};

} // namespace Ndi
