#include "util/log_rate_limit.h"

bool LogRateLimit::allow(uint64_t& heldBack, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStarted && now - mLast < mInterval) {
        ++mHeld;
        return false;
    }
    mStarted = true;
    mLast = now;
    heldBack = mHeld;
    mHeld = 0;
    return true;
}

void LogRateLimit::restart()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStarted = false;
    mHeld = 0;
}

std::string heldBackNote(uint64_t heldBack)
{
    if (heldBack == 0)
        return {};
    return " (" + std::to_string(heldBack) + " more held back)";
}
