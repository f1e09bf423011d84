#pragma once

#include <cstdint>
#include <string>

#include "zarp/cloud/websocket_endpoint.h"

// The websocket events of a cloud connection object (Device, Account or
// Show), as the endpoint calls them: with the owner as a plain pointer. Each
// forwards to the owner's own handler while objects of its kind are alive, so
// an event that races the owner's shutdown reaches nothing. The lost pong is
// forwarded always: the owner's handler only logs and closes.
//
//   class Show : public CloudSocketHandlers<Show> {
//       friend class CloudSocketHandlers<Show>;
//       void onOpen(const std::string& hash);   // and the other four
//   };
//   mSocket.start(websocketHandlers(), "show-backoff");
namespace ZarpCloud {

template <class Owner>
class CloudSocketHandlers {
public:
    static void didReceiveMsg(void* self, const std::string& payload, const std::string& hash)
    {
        if (Owner::alive())
            owner(self)->onMessage(payload, hash);
    }
    static void didOpenWithFiveTuple(void* self, const std::string& hash)
    {
        if (Owner::alive())
            owner(self)->onOpen(hash);
    }
    static void didClose(void* self, uint16_t code, const std::string& reason, const std::string& hash)
    {
        if (Owner::alive())
            owner(self)->onClose(code, reason, hash);
    }
    static void didFailToConnect(void* self, uint16_t state, uint32_t httpStatus)
    {
        if (Owner::alive())
            owner(self)->onFail(state, httpStatus);
    }
    static void didRcvdPongTimeoutMsg(void* self, const std::string& hash) { owner(self)->onPongTimeout(hash); }

protected:
    static WebsocketEndpointCallbacks websocketHandlers()
    {
        WebsocketEndpointCallbacks handlers;
        handlers.onMessage = &didReceiveMsg;
        handlers.onOpen = &didOpenWithFiveTuple;
        handlers.onClose = &didClose;
        handlers.onPongTimeout = &didRcvdPongTimeoutMsg;
        handlers.onFail = &didFailToConnect;
        return handlers;
    }

private:
    static Owner* owner(void* self) { return static_cast<Owner*>(self); }
};

} // namespace ZarpCloud
