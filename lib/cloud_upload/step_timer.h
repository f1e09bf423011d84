#pragma once

#include <chrono>
#include <cstdint>

namespace CloudUpload {

// A stopwatch with a limit, for the upload's time-outs: expired once it has
// run longer than its limit (a limit of 0 never expires).
class StepTimer {
public:
    explicit StepTimer(uint32_t limitMs)
        : mLimitMs(limitMs)
    { }

    void start()
    {
        mRunning = true;
        mStart = std::chrono::steady_clock::now();
    }
    void stop() { mRunning = false; }
    bool running() const { return mRunning; }
    uint32_t limit() const { return mLimitMs; }
    // Whole milliseconds since start while running, else 0.
    uint64_t elapsed() const
    {
        if (!mRunning)
            return 0;
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count());
    }
    bool expired() const { return mRunning && mLimitMs != 0 && elapsed() > mLimitMs; }

private:
    bool mRunning = false;
    std::chrono::steady_clock::time_point mStart{};
    uint32_t mLimitMs;
};

} // namespace CloudUpload
