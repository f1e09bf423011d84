#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
// A burst that ends leaves no later line to carry its count: the limiter
// then reports the count itself through its report, once the interval has
// passed and at its own end (flush, the destructor), so that no count is
// lost:
//
//   LogRateLimit limit;
//   limit.setReport([](uint64_t held) { report("bad length" + heldBackNote(held)); });
//
// A limiter with a report is on the process's list of limiters, which the
// framework's loops flush once a second (flushAllDue, from the event
// library's held-count clock) and once more when they end (flushAll): a
// burst's count is told within its interval and a second after the burst,
// whatever thread logged it, and a program killed outright loses at most
// that. A limiter without a report is its owner's to flush (flushDue).
//
// The framework's statements have LOG_*_LIMITED forms (util/log.h) that keep
// one limiter per call site and report a count left over with the call
// site's name. Self-contained, so the ZARP library uses it too.
// Threads: any thread; the report runs on the thread that flushes, without
// the limiter's lock held (under the list's, so a limiter being destroyed
// waits for its report to end).
class LogRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(10);

    // Reports the count of the lines a burst left behind, when there is one.
    using Report = std::function<void(uint64_t heldBack)>;

    explicit LogRateLimit(Clock::duration interval = kDefaultInterval)
        : mInterval(interval)
    { }
    // Leaves the list, then flushes: a count held back at the end is reported.
    ~LogRateLimit();
    LogRateLimit(const LogRateLimit&) = delete;
    LogRateLimit& operator=(const LogRateLimit&) = delete;

    // True when the line may go out; heldBack is then the number of lines
    // held back since the last one that went out (left alone otherwise).
    bool allow(uint64_t& heldBack) { return allow(heldBack, Clock::now()); }
    bool allow(uint64_t& heldBack, Clock::time_point now);
    // Starts over, as a new limiter: the next line passes at once, and the
    // lines held back so far are not counted on it. For a limiter that
    // belongs to one run of something (a show, a layout).
    void restart();

    // Where a count no later line carries goes; without one, flushing only
    // forgets the count. setReportOnce keeps a report set before. Either puts
    // the limiter on the list that the framework's loops flush.
    void setReport(Report report);
    void setReportOnce(const Report& report);
    // Reports the lines held back since the last one that went out once the
    // interval since it has passed, as if a line had gone out then. Returns
    // the count reported, 0 when there was none.
    uint64_t flushDue() { return flushDue(Clock::now()); }
    uint64_t flushDue(Clock::time_point now);
    // Reports the lines held back now, whatever the time: the end of a run.
    uint64_t flush();

    // flushDue, then flush, on every limiter that has a report: the
    // framework's loops call them once a second and at their end.
    static void flushAllDue(Clock::time_point now = Clock::now());
    static void flushAll();

private:
    uint64_t flushIf(bool force, Clock::time_point now);
    // Puts the limiter on the list once.
    void enlist();
    void leaveList();

    // Set once under the list's lock; read first without it, so that a
    // held line takes the list's lock only the first time.
    std::atomic<bool> mEnlisted{false};

    const Clock::duration mInterval;
    std::mutex mMutex; // guards the four below
    Clock::time_point mLast{};
    bool mStarted = false;
    uint64_t mHeld = 0;
    Report mReport;
};

// " (N more held back)" for a count above zero, else nothing: the tail a
// rate-limited line carries after its own text.
std::string heldBackNote(uint64_t heldBack);
