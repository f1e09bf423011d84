#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

// The one TLS websocket client of the cloud client. An owner (Device,
// Account or Show) addresses its connections by small integer ids and
// receives every event with the five-tuple hash of the connection the event
// belongs to, so it can tell the connection it opened last from an older one.
//
//   WebsocketEndpoint* ws = new WebsocketEndpoint(this, callbacks);
//   int id = ws->connect("wss://host/?q=1");   // -1 when it cannot start
//   ws->send(id, "{}");
//   ws->close(id, 1000, "local-normal");
//   ws->markDeleted();                         // the owner's destructor
//
// The peer is verified against the system trust store with host-name
// checking, over TLS 1.2 with server name indication. An endpoint lives as
// long as the process: its owner never deletes it but marks it deleted. Its
// loop then runs until the connections it has are closed; whatever still
// runs at exit is stopped and joined before the process's own exit handlers
// free what it uses.
namespace ZarpCloud {

struct WebsocketEndpointCallbacks {
    void (*onMessage)(void* owner, const std::string& payload, const std::string& hash) = nullptr;
    void (*onOpen)(void* owner, const std::string& hash) = nullptr;
    // code: the code this side sent when it began the close, else the peer's
    void (*onClose)(void* owner, uint16_t code, const std::string& reason, const std::string& hash) = nullptr;
    void (*onPongTimeout)(void* owner, const std::string& hash) = nullptr;
    // state: 0 connecting, 1 open, 2 closing, 3 closed; httpStatus 0 when none
    void (*onFail)(void* owner, uint16_t state, uint32_t httpStatus) = nullptr;
};

class WebsocketEndpoint {
public:
    WebsocketEndpoint(void* owner, const WebsocketEndpointCallbacks& callbacks);
    WebsocketEndpoint(const WebsocketEndpoint&) = delete;
    WebsocketEndpoint& operator=(const WebsocketEndpoint&) = delete;

    // any thread
    int connect(const std::string& uri);
    void close(int id, uint16_t code, const std::string& reason);
    void send(int id, const std::string& text);
    void send_ping(int id, const std::string& payload);

    // The owner is going away: from now on no event reaches it. Returns once
    // no handler of the owner runs (at once when called from a handler).
    // The loop ends once the connections it has are closed.
    void markDeleted();
    bool didThisGetDeleted() const { return mDeleted; }

    std::string fiveTuple() const;
    std::string hashValue() const;
    int currentConnectionId() const;

    // The trust store the peer is verified against.
    static const char* trustStorePath();

    // The hash text of a five-tuple: the SHA-256 digest bytes in decimal.
    static std::string fiveTupleHash(const std::string& localAddress, uint16_t localPort,
                                     const std::string& remoteAddress, uint16_t remotePort);

    struct Impl;

private:
    ~WebsocketEndpoint();
    std::unique_ptr<Impl> mImpl;
    std::atomic<bool> mDeleted{false};
};

} // namespace ZarpCloud
