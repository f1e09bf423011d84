#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// Minimum, maximum and average of the last `window` samples, kept as they
// slide: the extremes follow the window when old samples are overwritten.
// Each call locks the statistic's own mutex.
class WindowedStat {
public:
    static constexpr size_t kWindow = 1024;

    explicit WindowedStat(size_t window = kWindow);

    void add(uint64_t sample);
    // 0 for an empty window.
    uint64_t min();
    uint64_t max();
    uint64_t average();
    size_t count();
    void reset();

private:
    // Guards everything below.
    std::mutex mMutex;
    size_t mWindow;
    // The ring of samples and its write index.
    std::vector<uint64_t> mSamples;
    size_t mNext = 0;
    // Samples added since the reset: sequence numbers locate them in the ring.
    uint64_t mAdded = 0;
    uint64_t mSum = 0;
    // Sequence numbers of candidates for the extremes, their samples
    // strictly decreasing (max) or increasing (min) from the front.
    std::deque<uint64_t> mMaxCandidates;
    std::deque<uint64_t> mMinCandidates;
};
