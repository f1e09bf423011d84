#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/fd_passing.h"
#include "common/service_manager.h"
#include "event/event_hook.h"
#include "event/sock_fd_event.h"
#include "service_common/requester.h"
#include "service_control.h"
#include "util/fd.h"

// The watchdog of one supervised program. It registers the program with the
// ServiceManager and is its entry in the service switch; and it is a client
// of the program's control socket ("<run dir>/<name>_socket"), connecting
// once a second while not connected and asking for the program's status. A
// program that its init script reports running counts as running only while
// that socket is connected.
//
// Threads: the socket, its timer and the status answers run on the given
// dispatcher (kormax: the main thread); status, enable and disable run on
// the service switch's thread, where the ServiceManager lives, and read only
// the connection flag from the other side.
class GenericServiceHandler : public ::Service::Requester::Observer, public ServiceControl::Service {
public:
    // A null or empty name means "zentrel".
    GenericServiceHandler(ServiceManager& manager, const char* name, Dispatcher* dispatcher);
    ~GenericServiceHandler() override;

    StatusT status(int& out) override;
    StatusT enable() override;
    StatusT disable() override;

    void onGetStatus(uint32_t status) override;
    void onShutDown(uint32_t status) override;
    void onError(uint32_t code, uint32_t interface) override;
    StatusT send(::Service::CodedWriter writer) override;

    const std::string& name() const { return mName; }
    bool connected() const { return mConnected.load(); }

private:
    class Socket : public SockFdEvent {
    public:
        explicit Socket(GenericServiceHandler* owner)
            : mOwner(owner)
        { }
        void onReadable() override { mOwner->onReadable(); }

    private:
        GenericServiceHandler* mOwner;
    };

    StatusT connect();
    void onTimer();
    void onDisconnect();
    void onReadable();

    std::string mName;
    Dispatcher* mDispatcher;
    Fd mSocketFd;
    DatagramLogLimits mLogLimits;
    Socket mSocket;
    EventHook<GenericServiceHandler, void, Clock> mTimer;
    EventHook<GenericServiceHandler, void, Event> mDisconnect;
    ::Service::Requester mRequester;
    int32_t mLastStatus = 2;
    ServiceManager::Service* mService = nullptr;
    // Written on the socket's thread, read by the switch's.
    std::atomic<bool> mConnected{false};
};

// zentrel's watchdog: the same, under its own type.
class VideoCoreHandler : public GenericServiceHandler {
public:
    VideoCoreHandler(ServiceManager& manager, const char* name, Dispatcher* dispatcher)
        : GenericServiceHandler(manager, name, dispatcher)
    { }
};
