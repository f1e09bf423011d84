/*
 * Spaces successive calls on a steady clock by sleeping until absolute due times, so oversleeping
 * does not add up.
 */
#include "pacer.h"

#include <thread>

namespace Ndi {

void Pacer::wait(std::chrono::nanoseconds frameDuration)
{
    const auto now = std::chrono::steady_clock::now();
    if (!mStarted || now > mDue + 2 * frameDuration) {
        mStarted = true;
        mDue = now;
    }
    std::this_thread::sleep_until(mDue);
    mDue += frameDuration;
}

} // namespace Ndi
