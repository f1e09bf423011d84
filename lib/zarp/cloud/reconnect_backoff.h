#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

// The stepped reconnection back-off shared by the three cloud connections,
// the worker that runs their delayed work off the websocket I/O thread, and
// the keep-alive ping threads.
namespace ZarpCloud {

constexpr uint32_t kBackoffInitialDelayUs = 100000;

// Sleeps the whole duration, resuming after a signal interrupts the sleep.
void sleepResuming(std::chrono::nanoseconds duration);

// The step (microseconds) added to and slept after a current delay d.
uint32_t backoffStepUs(uint32_t delayUs);

// One back-off decision: the step to sleep (0 when giving up) and the delay
// afterwards, for a give-up limit in seconds (0 = try forever).
struct BackoffDecision {
    bool giveUp = false;
    uint32_t sleepUs = 0;
    uint32_t newDelayUs = 0;
};
BackoffDecision nextBackoff(uint32_t delayUs, uint32_t connTimeoutSeconds);

// Decides whether a going-away close is followed by an immediate
// reconnection: only when no other one came within the last few seconds,
// so a cloud that keeps going away is retried one back-off step later.
class GoingAwayPacer {
public:
    bool reconnectAtOnce();

private:
    std::chrono::steady_clock::time_point mLast{};
};

// Runs posted work on one thread of its own, each item once its delay from
// the time it was posted has passed (earliest first). Waiting never blocks the caller; destruction drops what has not
// run and wakes a wait in progress.
class DelayedRunner {
public:
    explicit DelayedRunner(std::string name);
    ~DelayedRunner();
    DelayedRunner(const DelayedRunner&) = delete;
    DelayedRunner& operator=(const DelayedRunner&) = delete;

    void post(std::chrono::microseconds delay, std::function<void()> work);
    // Stops the thread (after the item that runs, if any); later posts are dropped.
    void stop();
    bool onRunnerThread() const { return std::this_thread::get_id() == mThread.get_id(); }

private:
    void run();

    std::string mName;
    std::mutex mLock; // guards mQueue and mStopping
    std::condition_variable mWake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> mQueue;
    bool mStopping = false;
    std::thread mThread;
};

// The ping threads of one connection object. Each thread calls the tick with
// its own ping id every interval while the kind's ping flag is set; a thread
// whose id is no longer the object's current one only logs (the tick decides).
class PingThreads {
public:
    PingThreads() = default;
    ~PingThreads(); // wakes and joins every thread
    PingThreads(const PingThreads&) = delete;
    PingThreads& operator=(const PingThreads&) = delete;

    // Starts one thread; onLoopEnd runs when the thread sees the flag clear.
    void start(int intervalSeconds, std::atomic<bool>& pingFlag, int32_t pingId, std::function<void(int32_t)> tick,
               std::function<void()> onLoopEnd = nullptr);

private:
    struct Entry {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    // Sleeps up to the given time; false when the object is being destroyed.
    bool sleepFor(std::chrono::seconds duration);
    void reapFinished();

    std::mutex mLock; // guards mEntries and mStopping
    std::condition_variable mWake;
    std::list<Entry> mEntries;
    bool mStopping = false;
};

} // namespace ZarpCloud
