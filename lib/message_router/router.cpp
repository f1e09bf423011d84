/*
 * Looks up the callback for an incoming message by its id and passes outgoing messages straight to
 * the interface. The mutex guards the callbacks and the default but not the interface pointer, so
 * setInterface has to come before other threads send or query.
 */
#include "message_router/router.h"

void Router::setInterface(Interface* interface)
{
    mInterface = interface;
    if (interface)
        interface->mRouter = this;
}

StatusT Router::registerCallback(uint16_t id, Callback* callback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A second registration of an id replaces the first without an error.
    mCallbacks[id] = callback;
    return STATUS_OK;
}

StatusT Router::unregisterCallback(uint16_t id)
{
    // Waits for a running dispatch to finish, so the callback is no longer in use once this
    // returns and its owner may go.
    std::lock_guard<std::mutex> lock(mMutex);
    return mCallbacks.erase(id) ? STATUS_OK : STATUS_NOT_FOUND;
}

StatusT Router::setDefaultCallback(Callback* callback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDefault = callback;
    return STATUS_OK;
}

StatusT Router::clearDefaultCallback()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDefault = nullptr;
    return STATUS_OK;
}

// Sending takes no router lock: callbacks reply from inside dispatch, and
// any thread may send at any time.
StatusT Router::sendReply(uint16_t id, const uint32_t* words, size_t count)
{
    return mInterface ? mInterface->sendReply(id, words, count) : STATUS_NOT_READY;
}

StatusT Router::send(uint16_t id, const uint32_t* words, size_t count)
{
    return mInterface ? mInterface->send(id, words, count) : STATUS_NOT_READY;
}

bool Router::hasInterface()
{
    return mInterface != nullptr;
}

StatusT Router::query(uint32_t* words, size_t* count, int descriptor)
{
    return mInterface ? mInterface->query(words, count, descriptor) : STATUS_NOT_READY;
}

StatusT Router::dispatch(uint8_t, uint16_t id, Fd& descriptor, const uint32_t* words, size_t count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mCallbacks.find(id);
    // An id registered with a null callback gives STATUS_NOT_FOUND; the default is not tried for
    // it.
    Callback* callback = found != mCallbacks.end() ? found->second : mDefault;
    if (!callback)
        return STATUS_NOT_FOUND;
    return callback->onMessage(*this, id, descriptor, words, count);
}
