#include "util/log_rate_limit.h"

LogRateLimit::~LogRateLimit()
{
    flush();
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
    std::lock_guard<std::mutex> lock(mMutex);
    mReport = std::move(report);
}

void LogRateLimit::setReportOnce(const Report& report)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mReport)
        mReport = report;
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
