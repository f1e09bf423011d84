#include "zentrel/shared_socket_client_manager.h"

#include <mutex>

#include "event/dispatcher_thread.h"

namespace {

// Built at static initialisation, empty until first use. At exit the client
// goes first (freed once no user holds it), then its thread.
struct SharedState {
    ~SharedState()
    {
        std::lock_guard<std::mutex> lock(mutex);
        client.reset();
        thread.reset();
        released = true;
    }

    // Guards the other members.
    std::mutex mutex;
    std::shared_ptr<SocketClientManager> client;
    std::unique_ptr<DispatcherThread> thread;
    bool released = false;
};

SharedState gShared;

} // namespace

std::shared_ptr<SocketClientManager> sharedSocketClientManager()
{
    std::lock_guard<std::mutex> lock(gShared.mutex);
    if (!gShared.client && !gShared.thread && !gShared.released) {
        gShared.thread = std::make_unique<DispatcherThread>(nullptr);
        gShared.client = std::make_shared<SocketClientManager>("nubrix", &gShared.thread->dispatcher());
    }
    return gShared.client;
}
