/*
 * Keeps a sliding-window minimum over the arrivals: the deque holds only points that can still
 * become the least, so a call costs constant time on average.
 */
#include "gst_pipeline/frame_due_time.h"

void FrameDueTime::reset()
{
    mLeast.clear();
    mLastId.reset();
    mIndex = 0;
    mPeriodNs = 0;
}

uint64_t FrameDueTime::dueNs(uint32_t frameId, uint64_t arrivalNs, uint64_t periodNs)
{
    const int64_t windowFrames = periodNs ? int64_t(kWindowNs / periodNs) : 0;
    // Unsigned subtraction carries across the wrap: from 0xFFFFFFFF to 0 is a step of 1, while
    // from 99 back to 0 gives 4294967197, far beyond a 300-frame window.
    const uint32_t step = mLastId ? frameId - *mLastId : 0;
    if (periodNs == 0 || periodNs != mPeriodNs || step == 0 || int64_t(step) > windowFrames) {
        reset();
        mPeriodNs = periodNs;
    } else {
        mIndex += step;
    }
    mLastId = frameId;
    if (periodNs == 0)
        return arrivalNs;

    const int64_t base = int64_t(arrivalNs) - mIndex * int64_t(periodNs);
    while (!mLeast.empty() && mLeast.back().base >= base)
        mLeast.pop_back();
    mLeast.push_back({mIndex, base});
    while (mLeast.front().index <= mIndex - windowFrames)
        mLeast.pop_front();
    // The front is at most this frame's own base: never later than arrival.
    return uint64_t(mLeast.front().base + mIndex * int64_t(periodNs));
}
