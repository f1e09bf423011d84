/*
 * Keeps the state observers in a list under one mutex and hands out copies of it, so a notice goes
 * out with the lock free and an observer may add or remove itself during the call.
 */
#include "disk_access/disk_access_interface.h"

#include <algorithm>

namespace DiskAccess {

void Interface::addStateObserver(StateObserver* observer)
{
    std::lock_guard<std::mutex> lock(mStateObserversMutex);
    mStateObservers.push_back(observer);
}

void Interface::removeStateObserver(StateObserver* observer)
{
    std::lock_guard<std::mutex> lock(mStateObserversMutex);
    auto it = std::find(mStateObservers.begin(), mStateObservers.end(), observer);
    if (it != mStateObservers.end())
        mStateObservers.erase(it);
}

std::vector<Interface::StateObserver*> Interface::stateObservers() const
{
    std::lock_guard<std::mutex> lock(mStateObserversMutex);
    return mStateObservers;
}

} // namespace DiskAccess
