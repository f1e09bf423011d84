/*
 * Holds the callbacks and monitor observers of a connection and passes events on to them. Two
 * locks split the state: mMutex guards the three single-slot callbacks, and the recursive
 * mObserverMutex guards the observer list. Callbacks run with their lock held, on the thread that
 * reports the event. A slot callback must therefore not call back into a method that takes mMutex,
 * while an observer may change the list from inside its own call.
 */
#include "orvik/orvik_zarp_interface.h"

#include <algorithm>

#include "util/log.h"

namespace {

// Installs a new callback, or clears the slot if the new one is empty. The caller must hold the
// lock that guards the slot.
template <typename Function>
void replace(Function& slot, Function function, const char* overwriteMessage)
{
    // A peer's new connection takes the slot over from its last one: an
    // ordinary reconnect, told once per interval however often it happens.
    // Each slot has a type of its own, so each keeps its own limiter.
    if (slot && function)
        LOG_INFO_LIMITED << overwriteMessage;
    Function copy(std::move(function));
    // The previous callback ends up in copy and is destroyed on return, still under the caller's
    // lock.
    slot.swap(copy);
}

} // namespace

void OrvikZarpBase::registerConnectionListener(std::function<void(bool)> listener)
{
    std::lock_guard<std::mutex> lock(mMutex);
    replace(mZarpConnectionListener, std::move(listener), "Overwriting mZarpConnectionListener!");
    // Reports the current state at once, so the listener need not wait for the next change. The
    // lock is held, so a change reported by another thread arrives after this first call.
    // isConnected() must not take mMutex itself.
    if (mZarpConnectionListener)
        mZarpConnectionListener(isConnected());
}

void OrvikZarpBase::registerRequestInputFormat(std::function<void(unsigned int)> function)
{
    std::lock_guard<std::mutex> lock(mMutex);
    replace(mZarpRequestInputFormat, std::move(function), "Overwriting mZarpRequestInputFormat!");
}

void OrvikZarpBase::deregisterRequestInputFormat()
{
    // Waits for a call in progress on another thread, so the old function is not running once this
    // returns.
    std::lock_guard<std::mutex> lock(mMutex);
    mZarpRequestInputFormat = nullptr;
}

void OrvikZarpBase::registerStreamingStatusListenFn(StreamingStatusListener function)
{
    std::lock_guard<std::mutex> lock(mMutex);
    replace(mStreamingStatusListenFn, std::move(function), "Overwriting mStreamingStatusListenFn!");
}

void OrvikZarpBase::deregisterStreamingStatusListenFn()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStreamingStatusListenFn = nullptr;
}

void OrvikZarpBase::registerMonitorRxObserver(MonitorRxObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    // Refusing duplicates keeps an observer from being called twice per event.
    if (std::find(mObservers.begin(), mObservers.end(), observer) != mObservers.end()) {
        LOG_ERROR << "registerMonitorRxObserver failed because " << static_cast<const void*>(observer)
                  << " already registerd!";
        return;
    }
    // Only the pointer is kept, so the observer must be deregistered before it is destroyed.
    mObservers.push_back(observer);
}

void OrvikZarpBase::deregisterMonitorRxObserver(MonitorRxObserver* observer)
{
    // Blocks while another thread walks the list. After that the observer gets no more calls.
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    auto found = std::find(mObservers.begin(), mObservers.end(), observer);
    if (found == mObservers.end()) {
        LOG_ERROR << "deregisterMonitorRxObserver failed because obs " << static_cast<const void*>(observer)
                  << " not registerd!";
        return;
    }
    mObservers.erase(found);
}

void OrvikZarpBase::notifyConnection(bool connected)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mZarpConnectionListener)
        mZarpConnectionListener(connected);
}

void OrvikZarpBase::notifyInputFormatRequest(unsigned int request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mZarpRequestInputFormat)
        mZarpRequestInputFormat(request);
}

void OrvikZarpBase::notifyStreamingStatus(ZarpRunningStatus status, int connQuality, unsigned int numReceivers)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStreamingStatusListenFn)
        mStreamingStatusListenFn(status, connQuality, numReceivers);
}

void OrvikZarpBase::forEachObserver(const std::function<void(MonitorRxObserver&)>& call)
{
    // Held for the whole walk. Being recursive, it lets an observer register or deregister from
    // inside its call.
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    // A copy: an observer that deregisters itself does not disturb the walk.
    const std::vector<MonitorRxObserver*> observers = mObservers;
    for (MonitorRxObserver* observer : observers) {
        // Looks in the live list again: if the first observer removes the second, the second is
        // skipped although the copy still has it. One added during the walk is first called on the
        // next event.
        if (std::find(mObservers.begin(), mObservers.end(), observer) != mObservers.end())
            call(*observer);
    }
}
