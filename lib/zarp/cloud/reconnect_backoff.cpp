/*
 * Decides how long to wait between connection attempts and runs timed work on separate threads.
 * nextBackoff is pure arithmetic: the caller sleeps the step and passes the new delay to the next
 * call. DelayedRunner and PingThreads each pair a mutex with a condition variable, so that
 * stopping wakes a waiting thread at once, and both run the caller's functions with the mutex
 * released.
 */
#include "zarp/cloud/reconnect_backoff.h"

#include <time.h>

#include "zarp/cloud/cloud_log.h"

namespace ZarpCloud {

void sleepResuming(std::chrono::nanoseconds duration)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec rest{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
    // nanosleep writes the time still to sleep back into rest, so each retry continues instead of
    // starting over.
    while (nanosleep(&rest, &rest) != 0) { }
}

uint32_t backoffStepUs(uint32_t delayUs)
{
    if (delayUs <= 1000000u)
        return 200000u;
    if (delayUs <= 10000000u)
        return 1000000u;
    if (delayUs <= 30000000u)
        return 5000000u;
    return 10000000u;
}

BackoffDecision nextBackoff(uint32_t delayUs, uint32_t connTimeoutSeconds)
{
    BackoffDecision decision;
    // The limit is compared in microseconds as an unsigned 32-bit value.
    uint32_t limitUs = connTimeoutSeconds * 1000000u;
    // With a limit of 5 seconds the delay grows from 100000 to 1100000 in five steps and to
    // 5100000 in four more; the next call gives up, after 5 seconds of sleep in total.
    if (connTimeoutSeconds != 0 && delayUs > limitUs) {
        decision.giveUp = true;
        decision.newDelayUs = delayUs;
    } else {
        decision.sleepUs = backoffStepUs(delayUs);
        decision.newDelayUs = delayUs + decision.sleepUs;
    }
    // Without a limit the delay climbs to 120100000 and then restarts at 100000, so it can't
    // overflow; the 10 second sleep of that step still applies.
    if (connTimeoutSeconds == 0 && decision.newDelayUs > 120000000u)
        decision.newDelayUs = kBackoffInitialDelayUs;
    return decision;
}

bool GoingAwayPacer::reconnectAtOnce()
{
    constexpr auto kWindow = std::chrono::seconds(5);
    auto now = std::chrono::steady_clock::now();
    // A default time point means no earlier call. The time is stored even when the answer is no,
    // so calls at 0, 4 and 8 seconds give true, false, false.
    bool recent = mLast != std::chrono::steady_clock::time_point{} && now - mLast < kWindow;
    mLast = now;
    return !recent;
}

DelayedRunner::DelayedRunner(std::string name)
    : mName(std::move(name)),
      mThread([this] { run(); })
{ }

DelayedRunner::~DelayedRunner()
{
    stop();
}

void DelayedRunner::stop()
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        mQueue.clear();
    }
    mWake.notify_all();
    if (mThread.joinable()) {
        if (onRunnerThread())
            mThread.detach(); // stopped from its own work: it ends after this item
        else
            mThread.join();
    }
}

void DelayedRunner::post(std::chrono::microseconds delay, std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mStopping)
            return;
        mQueue.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    }
    mWake.notify_all();
}

void DelayedRunner::run()
{
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
        if (mStopping)
            return;
        auto deadline = mQueue.begin()->first;
        if (std::chrono::steady_clock::now() < deadline) {
            // Woken early by a stop or by an item due sooner: look again.
            mWake.wait_until(lock, deadline);
            continue;
        }
        // The item leaves the queue before the lock is released, because the work may itself call
        // post, which takes the lock and changes the queue.
        auto work = std::move(mQueue.begin()->second);
        mQueue.erase(mQueue.begin());
        lock.unlock();
        work();
        lock.lock();
    }
}

PingThreads::~PingThreads()
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
    }
    mWake.notify_all();
    // The lock is not held while joining: a sleeping thread needs it to wake and finish.
    for (auto& entry : mEntries)
        if (entry.thread.joinable())
            entry.thread.join();
}

bool PingThreads::sleepFor(std::chrono::seconds duration)
{
    std::unique_lock<std::mutex> lock(mLock);
    return !mWake.wait_for(lock, duration, [this] { return mStopping; });
}

void PingThreads::reapFinished()
{
    // The caller holds mLock. An entry sets finished as its last step, so the join hardly waits.
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        if (it->finished) {
            it->thread.join();
            it = mEntries.erase(it);
        } else {
            ++it;
        }
    }
}

void PingThreads::start(int intervalSeconds, std::atomic<bool>& pingFlag, int32_t pingId,
                        std::function<void(int32_t)> tick, std::function<void()> onLoopEnd)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mStopping)
        return;
    reapFinished();
    mEntries.emplace_back();
    Entry& entry = mEntries.back();
    // The thread keeps references to its entry, which a list never moves, and to pingFlag, which
    // must outlive the thread.
    entry.thread = std::thread([this, &entry, intervalSeconds, &pingFlag, pingId, tick, onLoopEnd] {
        bool alive = true;
        while (alive && pingFlag) {
            tick(pingId);
            if (intervalSeconds > 0)
                alive = sleepFor(std::chrono::seconds(intervalSeconds));
        }
        if (onLoopEnd)
            onLoopEnd();
        if (alive)
            sleepFor(std::chrono::seconds(intervalSeconds + 10));
        entry.finished = true;
    });
}

} // namespace ZarpCloud
