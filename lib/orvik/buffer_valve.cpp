#include "orvik/buffer_valve.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "util/log.h"

namespace {

// Frames per second of the codes 0 to 9, and the nominal rates of the
// codes 10 to 15, which run 1000/1001 slower.
constexpr int64_t kIntegerRates[] = {24, 25, 30, 48, 50, 60, 100, 120, 200, 240};
constexpr int64_t kFractionalRates[] = {24, 30, 48, 60, 120, 240};

} // namespace

BufferValve::BufferValve()
    : DispatcherThread("BufferValve"),
      mTimer(this, &BufferValve::onTimer, &dispatcher()),
      mKick(this, &BufferValve::onKick, &dispatcher())
{ }

BufferValve::~BufferValve()
{
    // Stop the thread before the events it serves go.
    stopAndJoin();
}

int64_t BufferValve::releaseTimeMs(int code, uint32_t released)
{
    if (code >= 0 && code <= 9)
        return static_cast<int64_t>(released) * 1000000 / (kIntegerRates[code] * 1000);
    if (code >= 10 && code <= 15)
        return static_cast<int64_t>(released) * 1001000 / (kFractionalRates[code - 10] * 1000);
    return 0;
}

void BufferValve::setFrameRate(int code)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFrameRateCode = code;
}

void BufferValve::setReleaseCallback(ReleaseCallback callback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReleaseCallback = std::move(callback);
}

size_t BufferValve::queued()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

size_t BufferValve::queuedBytes()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueuedBytes;
}

StatusT BufferValve::push(AccessUnitBuffers& buffers, uint64_t timestamp)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFrameRateCode) {
        LOG_ERROR_LIMITED_BY(mNoRateLogLimit) << "!!! frame rate not set, can't push buffer to the queue as the queue.";
        return STATUS_FAILED;
    }
    const TimePoint now = std::chrono::steady_clock::now();
    const std::optional<int64_t> leastBefore = mLeastDelayNs;
    const int64_t delay = delayNs(timestamp, now);
    if (mStart && leastBefore && delay < *leastBefore) {
        // The stream now reaches the valve sooner after its frame times than
        // it ever did: the schedule, started by units that came later, moves
        // earlier by as much, so that it does not keep their lateness and
        // hold the units of a stream that has caught up.
        *mStart -= std::chrono::nanoseconds(*leastBefore - delay);
    }
    if (mStart) {
        // The schedule never falls further behind than kCatchUpMs, or than
        // the next unit to leave has fallen behind its frame time: the
        // slots of a longer gap, or of a stream slower than its frame rate,
        // are let go, those of frames that came late are kept.
        const int64_t late = lagMs(mQueue.empty() ? delay : mQueue.front().delayNs);
        const int64_t behind = elapsedMs(now) - releaseMs(0) - std::max(kCatchUpMs, late);
        if (behind > 0)
            *mStart += std::chrono::milliseconds(behind);
    }
    // A later piece of the frame last queued joins its entry.
    const bool continues = !mQueue.empty() && mQueue.back().timestamp == timestamp;
    if (!continues) {
        const size_t waitingNow = waiting(now);
        if (waitingNow >= kMaxQueued) {
            LOG_ERROR_LIMITED_BY(mFullLogLimit)
                << "!!! push buffer faster than the buffer is popped, adjust the timer value, queue size: "
                << waitingNow;
            return STATUS_FAILED;
        }
    }

    // Join views that lie back to back in one buffer.
    std::vector<SharedBufferView> joined;
    size_t byteViews = 0;
    size_t mappedViews = 0;
    for (SharedBufferView& view : buffers) {
        if (!view.valid())
            continue;
        if (!joined.empty() && joined.back().joinAdjacent(view))
            continue;
        joined.push_back(view);
    }
    for (const SharedBufferView& view : joined)
        (view.kind() == SharedBufferView::Kind::Mapped ? mappedViews : byteViews)++;
    if (joined.empty()) {
        LOG_ERROR_LIMITED_BY(mNoViewLogLimit)
            << "not handled valid=" << joined.size() << " reffed=" << byteViews << " mapped=" << mappedViews;
        return STATUS_FAILED;
    }
    size_t total = 0;
    for (const SharedBufferView& view : joined)
        total += view.size();
    if (!fitsByteBounds(continues ? mQueue.back().size() : 0, total, timestamp))
        return STATUS_FAILED;

    mQueuedBytes += total;
    if (continues) {
        Entry& back = mQueue.back();
        if (back.mapped.valid()) {
            back.bytes.assign(back.mapped.data(), back.mapped.data() + back.mapped.size());
            back.mapped.reset();
        }
        back.bytes.reserve(back.bytes.size() + total);
        for (const SharedBufferView& view : joined)
            back.bytes.insert(back.bytes.end(), view.data(), view.data() + view.size());
        return STATUS_OK;
    }

    Entry entry;
    entry.timestamp = timestamp;
    entry.delayNs = delay;
    if (joined.size() == 1 && mappedViews == 1) {
        entry.mapped = std::move(joined.front());
    } else {
        // Parts that do not lie back to back in one mapping (a parameter set
        // kept from another buffer, an SEI between the sets and the slice)
        // or that the caller owns become one buffer of the valve's own.
        entry.bytes.reserve(total);
        for (const SharedBufferView& view : joined)
            entry.bytes.insert(entry.bytes.end(), view.data(), view.data() + view.size());
    }
    mQueue.push_back(std::move(entry));

    if (mStart && mDry) {
        // The schedule ran dry and its timer rests: this entry leaves at its
        // time, at once when that has passed.
        mDry = false;
        mReleasePending = true;
        mKick.activate();
    } else if (!mStart && mQueue.size() >= kMinQueuedToStart) {
        mStart = now;
        mReleased = 0;
        mReleasePending = true;
        mLoneWaitPending = false;
        mKick.activate();
    } else if (!mStart) {
        // A unit alone waits for a second one, but not for ever: the last
        // unit of a stream slower than its frame rate would never leave.
        mLoneWaitPending = true;
        mKick.activate();
    }
    return STATUS_OK;
}

bool BufferValve::fitsByteBounds(size_t frameBytes, size_t adding, uint64_t timestamp)
{
    // A frame's pieces together are one encoded frame; the queue holds a
    // few of the largest.
    const bool frameFits = frameBytes <= kMaxVideoFrameBytes && adding <= kMaxVideoFrameBytes - frameBytes;
    const bool queueFits = mQueuedBytes <= kMaxQueuedBytes && adding <= kMaxQueuedBytes - mQueuedBytes;
    if (frameFits && queueFits)
        return true;
    ++mRefusedForBytes;
    if (!frameFits) {
        LOG_ERROR_LIMITED_BY(mFrameBytesLogLimit)
            << "!!! video of " << adding << " bytes would make the frame at " << timestamp << " longer than any ("
            << kMaxVideoFrameBytes << " bytes, " << frameBytes << " queued), dropped (" << mRefusedForBytes
            << " dropped for their size)";
    } else {
        LOG_ERROR_LIMITED_BY(mQueueBytesLogLimit)
            << "!!! video of " << adding << " bytes would take the queue past " << kMaxQueuedBytes << " bytes ("
            << mQueuedBytes << " queued), dropped (" << mRefusedForBytes << " dropped for their size)";
    }
    return false;
}

void BufferValve::drop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mQueue.empty())
        LOG_INFO << "Dropping " << mQueue.size() << " video buffers queued for sending!";
    mQueue.clear();
    mQueuedBytes = 0;
    mStart.reset();
    mFrameRateCode.reset();
    mLeastDelayNs.reset();
    mReleased = 0;
    mReleasePending = false;
    mDry = false;
    mLoneWaitPending = false;
    mCancelTimer = true;
    mKick.activate();
}

void BufferValve::onKick()
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mCancelTimer) {
        mTimer.disable();
        mCancelTimer = false;
    }
    if (mReleasePending) {
        mReleasePending = false;
        mLoneWaitPending = false;
        mTimer.disable();
        releaseNext(lock);
    } else if (mLoneWaitPending) {
        mLoneWaitPending = false;
        mTimer.start(releaseTimeMs(mFrameRateCode.value_or(-1), kLoneWaitPeriods) * 1000);
    }
}

void BufferValve::onTimer()
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mCancelTimer) {
        // A tick armed before drop(): the kick that follows tidies up.
        return;
    }
    if (mReleasePending) {
        // The kick on its way releases the front entry.
        return;
    }
    if (!mStart && !mQueue.empty()) {
        // No second unit came while the first waited: it starts a schedule
        // of its own.
        mStart = std::chrono::steady_clock::now();
        mReleased = 0;
        releaseNext(lock);
        return;
    }
    if (!mStart) {
        LOG_ERROR << "!!!should queue at least " << kMinQueuedToStart << " buffers before popping operation";
        return;
    }
    releaseNext(lock);
}

void BufferValve::releaseNext(std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        if (!mStart || mCancelTimer)
            return;
        if (mQueue.empty()) {
            // The schedule keeps its times: a unit that comes late for its
            // release time leaves at once.
            mDry = true;
            LOG_ERROR_LIMITED_BY(mDryLogLimit)
                << "!!!the buffer is popped faster than pushed, adjust the timer value, queue size: 0";
            return;
        }
        const TimePoint slot = *mStart + std::chrono::milliseconds(releaseMs(0));
        const TimePoint now = std::chrono::steady_clock::now();
        if (now >= slot)
            break;
        if (slot - now > timerStep()) {
            armFor(slot, now);
            return;
        }
        // The last stretch to the slot is slept, without the lock: a push
        // may come meanwhile, or a drop, which the loop sees.
        lock.unlock();
        std::this_thread::sleep_until(slot);
        lock.lock();
    }
    {
        const Entry& front = mQueue.front();
        if (mReleaseCallback)
            mReleaseCallback(front.data(), static_cast<int>(front.size()), front.timestamp);
    }
    mQueuedBytes -= mQueue.front().size();
    mQueue.pop_front();
    ++mReleased;

    // Late entries go back to back until the valve has caught up.
    armFor(*mStart + std::chrono::milliseconds(releaseMs(0)), std::chrono::steady_clock::now());
}

std::chrono::nanoseconds BufferValve::timerStep()
{
    static const std::chrono::nanoseconds step = [] {
        timespec resolution{};
        clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
        return std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
    }();
    return step;
}

void BufferValve::armFor(TimePoint slot, TimePoint now)
{
    const auto wait = slot - now - timerStep();
    mTimer.start(wait > wait.zero() ? std::chrono::duration_cast<std::chrono::microseconds>(wait).count() : 0);
}

int64_t BufferValve::delayNs(uint64_t timestamp, TimePoint now)
{
    const int64_t delay = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()
        - static_cast<int64_t>(timestamp);
    if (!mLeastDelayNs || delay < *mLeastDelayNs)
        mLeastDelayNs = delay;
    return delay;
}

int64_t BufferValve::lagMs(int64_t delay) const
{
    return mLeastDelayNs ? (delay - *mLeastDelayNs) / 1000000 : 0;
}

int64_t BufferValve::elapsedMs(TimePoint at) const
{
    return mStart ? std::chrono::duration_cast<std::chrono::milliseconds>(at - *mStart).count() : 0;
}

int64_t BufferValve::releaseMs(size_t ahead) const
{
    return releaseTimeMs(mFrameRateCode.value_or(-1), mReleased + static_cast<uint32_t>(ahead));
}

size_t BufferValve::waiting(TimePoint now) const
{
    if (!mStart)
        return mQueue.size();
    const int64_t elapsed = elapsedMs(now);
    size_t count = 0;
    for (size_t i = 0; i < mQueue.size(); ++i) {
        const int64_t due = releaseMs(i);
        if (due > elapsed)
            ++count;
    }
    return count;
}
