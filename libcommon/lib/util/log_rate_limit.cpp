#include "util/log_rate_limit.h"

#include <algorithm>
#include <vector>

namespace {

// The limiters that have a report. The lock is recursive: a report that
// logs through a limited statement may put that statement's limiter on the
// list while the list is being flushed.
struct LimitList {
    std::recursive_mutex mutex; // guards limits
    std::vector<LogRateLimit*> limits;
};

LimitList& limitList()
{
    // Never destroyed: limiters in static storage leave it at exit, in any
    // order.
    static LimitList* list = new LimitList;
    return *list;
}

template <class Flush>
void flushEach(const Flush& flush)
{
    LimitList& list = limitList();
    std::lock_guard<std::recursive_mutex> lock(list.mutex);
    // By index: a report may add a limiter, which may move the storage.
    for (size_t i = 0; i < list.limits.size(); ++i)
        flush(*list.limits[i]);
}

} // namespace

LogRateLimit::~LogRateLimit()
{
    leaveList();
    flush();
}

void LogRateLimit::enlist()
{
    if (mEnlisted.load(std::memory_order_acquire))
        return;
    LimitList& list = limitList();
    std::lock_guard<std::recursive_mutex> lock(list.mutex);
    if (mEnlisted.load(std::memory_order_relaxed))
        return;
    list.limits.push_back(this);
    mEnlisted.store(true, std::memory_order_release);
}

void LogRateLimit::leaveList()
{
    if (!mEnlisted.load(std::memory_order_acquire))
        return;
    LimitList& list = limitList();
    std::lock_guard<std::recursive_mutex> lock(list.mutex);
    auto at = std::find(list.limits.begin(), list.limits.end(), this);
    if (at != list.limits.end()) {
        *at = list.limits.back();
        list.limits.pop_back();
    }
    mEnlisted.store(false, std::memory_order_release);
}

void LogRateLimit::flushAllDue(Clock::time_point now)
{
    flushEach([now](LogRateLimit& limit) { limit.flushDue(now); });
}

void LogRateLimit::flushAll()
{
    flushEach([](LogRateLimit& limit) { limit.flush(); });
}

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

void LogRateLimit::setReport(Report report)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReport = std::move(report);
    }
    enlist();
}

void LogRateLimit::setReportOnce(const Report& report)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mReport)
            mReport = report;
    }
    enlist();
}

uint64_t LogRateLimit::flushDue(Clock::time_point now)
{
    return flushIf(false, now);
}

uint64_t LogRateLimit::flush()
{
    return flushIf(true, Clock::now());
}

uint64_t LogRateLimit::flushIf(bool force, Clock::time_point now)
{
    uint64_t held = 0;
    Report report;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mHeld == 0 || (!force && now - mLast < mInterval))
            return 0;
        held = mHeld;
        mHeld = 0;
        mLast = now;
        report = mReport;
    }
    if (report)
        report(held);
    return held;
}

std::string heldBackNote(uint64_t heldBack)
{
    if (heldBack == 0)
        return {};
    return " (" + std::to_string(heldBack) + " more held back)";
}
