#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// Lets a log line through at most once per interval and counts the ones it
// held back in between, as the kernel's printk_ratelimit does: for lines a
// peer, a frame, a block or a timer tick can make as often as it likes. The
// first line always passes; the next one to pass reports how many were held.
//
//   static LogRateLimit limit;
//   uint64_t held;
//   if (limit.allow(held))
//       report("bad length" + heldBackNote(held));
//
// The framework's statements have LOG_*_LIMITED forms (util/log.h) that keep
// one limiter per call site. Self-contained, so the ZARP library uses it too.
// Threads: allow from any thread.
class LogRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(10);

    explicit LogRateLimit(Clock::duration interval = kDefaultInterval)
        : mInterval(interval)
    { }

    // True when the line may go out; heldBack is then the number of lines
    // held back since the last one that went out (left alone otherwise).
    bool allow(uint64_t& heldBack) { return allow(heldBack, Clock::now()); }
    bool allow(uint64_t& heldBack, Clock::time_point now);
    // Starts over, as a new limiter: the next line passes at once, and the
    // lines held back so far are not counted on it. For a limiter that
    // belongs to one run of something (a show, a layout).
    void restart();

private:
    const Clock::duration mInterval;
    std::mutex mMutex; // guards the two below
    Clock::time_point mLast{};
    bool mStarted = false;
    uint64_t mHeld = 0;
};

// " (N more held back)" for a count above zero, else nothing: the tail a
// rate-limited line carries after its own text.
std::string heldBackNote(uint64_t heldBack);
