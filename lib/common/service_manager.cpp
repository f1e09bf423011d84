/*
 * Tracks what each supervised program is doing and what it should be doing. start() and stop() set
 * the target and pass the command to the handler; poll() gives the handler one step for each
 * service with a target. state() compares the handler's answer with the last state, and a program
 * that left kRunning while wanted goes to restartOnFlap(), which restarts it until it has stopped
 * too often in a row.
 */
#include "common/service_manager.h"

#include "common/time_check.h"
#include "util/log.h"

namespace {

constexpr int64_t kCommandTimeLimitUs = 100000;

} // namespace

ServiceManager::ServiceManager(std::chrono::milliseconds pollPeriod)
    : mPollPeriod(pollPeriod)
{ }

StatusT ServiceManager::addService(const char* name, const char* scriptName)
{
    if (!mHandler)
        return STATUS_NOT_READY;
    if (mServices.count(name))
        return STATUS_NOT_AVAILABLE;
    std::shared_ptr<Service> service = mHandler->createService(name, scriptName);
    if (!service)
        return STATUS_INVALID_PARAMETER;
    service->mFlapWindow = std::chrono::seconds(2) + mPollPeriod;
    mServices[name] = std::move(service);
    return STATUS_OK;
}

ServiceManager::Service* ServiceManager::getService(const char* name)
{
    auto it = mServices.find(name);
    return it == mServices.end() ? nullptr : it->second.get();
}

void ServiceManager::poll()
{
    for (auto& entry : mServices)
        if (entry.second->mTarget != kUnknown)
            (void)entry.second->mHandler->poll(*entry.second);
}

void ServiceManager::Service::reset()
{
    mState = kUnknown;
    mTarget = kUnknown;
    mFlapCount = 0;
}

int32_t ServiceManager::Service::state()
{
    TimeCheck check("state", VELTRA_SOURCE_PATH, __LINE__, kCommandTimeLimitUs);
    // A failure stays until the target is kStopped and the handler finds the program stopped.
    // reset() then clears the target too, so poll() skips the service and a later start() reaches
    // the handler again.
    if (mState == kFailed) {
        if (mTarget != kStopped)
            return kFailed;
        if (mHandler->queryState(*this) != kStopped)
            return kFailed;
        reset();
        mState = kStopped;
    }
    const int32_t previous = mState;
    // Taken before the query, so that a slow query does not make the run look longer.
    const Clock::time_point asked = Clock::now();
    const int32_t found = mHandler->queryState(*this);
    if (found == kRunning)
        mLastSeenRunning = asked;
    if (found == kStopped) {
        // A program still starting may not show up yet, so this answer does not end kStarting.
        if (previous != kStopped && previous != kStarting) {
            mState = kStopped;
            if (previous == kRunning && mTarget == kRunning)
                restartOnFlap();
        }
    } else if (found == kRunning) {
        if (previous != kRunning && previous != kStopping)
            mState = kRunning;
    } else if (found != previous) {
        mState = found;
        if (previous == kRunning && mTarget == kRunning)
            restartOnFlap();
    }
    return mState;
}

StatusT ServiceManager::Service::start()
{
    TimeCheck check("start", VELTRA_SOURCE_PATH, __LINE__, kCommandTimeLimitUs);
    if (mTarget == kRunning)
        return STATUS_OK;
    mTarget = kRunning;
    return mHandler->startService(*this);
}

StatusT ServiceManager::Service::stop()
{
    TimeCheck check("stop", VELTRA_SOURCE_PATH, __LINE__, kCommandTimeLimitUs);
    if (mTarget == kStopped)
        return STATUS_OK;
    mTarget = kStopped;
    return mHandler->stopService(*this);
}

void ServiceManager::Service::restartOnFlap()
{
    TimeCheck check("restartOnFlap", VELTRA_SOURCE_PATH, __LINE__, kCommandTimeLimitUs);
    if (mFlapCount == 0 || ranPastFlapWindow())
        mFlapCount = 1;
    else
        ++mFlapCount;
    // Stops 1 to 19 in a row restart the program. The 20th logs the warning, and later ones return
    // without a word.
    if (mFlapCount > kFlapLimit) {
        if (mFlapCount == kFlapLimit + 1)
            LOG_WARNING << mName << " stopped " << mFlapCount << " times in a row, no longer restarted";
        return;
    }
    if (mTarget == kRunning)
        (void)mHandler->restartService(*this);
}

bool ServiceManager::Service::ranPastFlapWindow() const
{
    // The first comparison is false when no query has found the program running since its last
    // start; such a stop counts as a flap.
    return mLastSeenRunning >= mStartedAt && mLastSeenRunning - mStartedAt >= mFlapWindow;
}

void ServiceManager::Service::markFailed()
{
    if (mState != kFailed)
        mState = kFailed;
}
