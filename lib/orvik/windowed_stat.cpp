/*
 * Keeps statistics over a ring of recent samples, so that a query reads prepared state instead of
 * scanning the window. Adding a sample updates the ring, the sum and two queues of sequence
 * numbers together under the mutex. The sample with sequence number s sits in slot s % mWindow,
 * which is how the front of a queue becomes a value.
 */
#include "orvik/windowed_stat.h"

// A window of 0 becomes 1, since the slot arithmetic divides by it.
WindowedStat::WindowedStat(size_t window)
    : mWindow(window == 0 ? 1 : window)
{
    mSamples.reserve(mWindow);
}

void WindowedStat::add(uint64_t sample)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mNext < mSamples.size()) {
        mSum -= mSamples[mNext];
        mSamples[mNext] = sample;
    } else {
        mSamples.push_back(sample);
    }
    mSum += sample;
    mNext = (mNext + 1) % mWindow;

    const uint64_t sequence = mAdded++;
    // Candidates that left the window, then those the new sample outlives.
    const uint64_t oldest = mAdded > mWindow ? mAdded - mWindow : 0;
    // With a window of 4, the fifth sample has sequence 4 and makes oldest 1, so candidate 0 goes.
    while (!mMaxCandidates.empty() && mMaxCandidates.front() < oldest)
        mMaxCandidates.pop_front();
    while (!mMinCandidates.empty() && mMinCandidates.front() < oldest)
        mMinCandidates.pop_front();
    // An equal older sample goes too, since the newer one stays longer.
    while (!mMaxCandidates.empty() && mSamples[mMaxCandidates.back() % mWindow] <= sample)
        mMaxCandidates.pop_back();
    while (!mMinCandidates.empty() && mSamples[mMinCandidates.back() % mWindow] >= sample)
        mMinCandidates.pop_back();
    mMaxCandidates.push_back(sequence);
    mMinCandidates.push_back(sequence);
}

uint64_t WindowedStat::min()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMinCandidates.empty() ? 0 : mSamples[mMinCandidates.front() % mWindow];
}

uint64_t WindowedStat::max()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMaxCandidates.empty() ? 0 : mSamples[mMaxCandidates.front() % mWindow];
}

uint64_t WindowedStat::average()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Divides by the samples held, not the window: 7 and 9 alone give 8.
    return mSamples.empty() ? 0 : mSum / mSamples.size();
}

size_t WindowedStat::count()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSamples.size();
}

void WindowedStat::reset()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSamples.clear();
    mNext = 0;
    mAdded = 0;
    mSum = 0;
    mMaxCandidates.clear();
    mMinCandidates.clear();
}
