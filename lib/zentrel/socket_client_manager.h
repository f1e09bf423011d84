#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "event/event.h"
#include "event/event_hook.h"
#include "event/sock_fd_event.h"
#include "common/fd_passing.h"
#include "service_common/requester.h"
#include "util/fd.h"
#include "util/log_rate_limit.h"
#include "util/status.h"

class Dispatcher;

// A program's client connection to the control socket of another service
// program: one sequenced-packet Unix socket shared by every user in the
// process. It keeps itself up: a one-second clock reconnects while the
// connection is down and, while it is up, asks the peer for its status so
// that a vanished peer is noticed. Users only see their sends' results and
// the datagrams that arrive for their interface.
//
//   auto client = sharedSocketClientManager();
//   client->registerInterface(13, [](auto& in, std::vector<Fd>& fds) { ... });
//   client->send([](google::protobuf::io::CodedOutputStream& out) {
//       out.WriteVarint32(13);
//       return message.SerializeToCodedStream(&out) ? STATUS_OK : STATUS_FAILED;
//   });
//   client->unregisterInterface(13);   // before the handler's owner goes
class SocketClientManager : public Service::Requester::Observer {
public:
    using Writer = std::function<StatusT(google::protobuf::io::CodedOutputStream&)>;
    using Handler = std::function<void(google::protobuf::io::CodedInputStream&, std::vector<Fd>&)>;

    static constexpr size_t kReceiveBufferSize = 65536;
    static constexpr size_t kSendBufferSize = 256;

    // Connects to "<run directory>/<name>_socket" ("nubrix" for a null or
    // empty name) at once and starts the reconnect clock on the dispatcher.
    SocketClientManager(const char* serviceName, Dispatcher* dispatcher);
    ~SocketClientManager() override;
    SocketClientManager(const SocketClientManager&) = delete;
    SocketClientManager& operator=(const SocketClientManager&) = delete;

    // any thread
    // An empty handler is ignored; an id that has a handler keeps it. True
    // when this handler took the id: only then may its owner unregister it,
    // so that an owner never removes a successor's handler. The
    // handler runs on the client's thread; once unregisterInterface has
    // returned it is not running and will not run again, so an owner must
    // not hold a lock there that its handler takes.
    bool registerInterface(uint32_t interface, Handler handler);
    void unregisterInterface(uint32_t interface);
    // Takes the id whoever holds it: the newest user receives, and when it
    // goes the one before it (still registered) receives again. The token
    // names this registration (0 for an empty handler, which is ignored);
    // unregisterInterface with it removes only that registration, so an
    // older user going away never removes a newer one.
    uint64_t takeInterface(uint32_t interface, Handler handler);
    void unregisterInterface(uint32_t interface, uint64_t token);
    // A function that runs on every tick of the reconnect clock while the
    // connection is up, for users that repeat a request until it is
    // answered; one per interface id, with the same guarantees as handlers.
    void registerTickHandler(uint32_t interface, std::function<void()> handler);
    void unregisterTickHandler(uint32_t interface);

    // One datagram written by the writer: from a 256-byte buffer, from a
    // buffer of the given size, or with descriptors attached (they stay the
    // caller's). STATUS_INVALID_OPERATION while not connected, the writer's
    // failure (nothing sent), the errno of a failed write, else STATUS_OK.
    StatusT send(Writer writer) override;
    StatusT sendBuffer(Writer writer, unsigned size);
    StatusT sendMsgData(Writer writer, const std::vector<int>& fds);

    // Called by the constructor and the clock; STATUS_OK when connected.
    StatusT connect();

    // client thread: the service protocol's answers.
    void onGetStatus(uint32_t status) override;
    void onShutDown(uint32_t status) override;
    void onError(uint32_t reason, uint32_t interface) override;

    const std::string& serviceName() const { return mName; }
    // Whether the socket is connected now.
    bool connected();
    // How many connections were made so far: a user that must announce
    // itself on every new connection compares it with the last one it saw.
    uint64_t connectionNumber() const { return mConnections.load(); }

    // client thread: one datagram as it arrived, handed to the service
    // protocol's requester or to its interface's handler. Public so that
    // the datagrams of a peer can be fed in without one.
    void dispatch(const uint8_t* data, size_t length, std::vector<Fd>& fds);

private:
    class Socket : public SockFdEvent {
    public:
        explicit Socket(SocketClientManager* owner)
            : mOwner(owner)
        { }
        void onReadable() override { mOwner->receive(); }

    private:
        SocketClientManager* mOwner;
    };

    enum class Path { Write, SendMsg };

    StatusT sendLocked(const Writer& writer, uint8_t* buffer, size_t size, const std::vector<int>* fds);
    void failSend(int error, Path path, int fd);
    // client thread
    void receive();
    void onTimer();
    void onDisconnect();
    bool upLocked() { return mSocket.readHalf().assigned() && mSocket.writeHalf().assigned(); }

    // Guards mFd, mClosing and the socket events: connect, onDisconnect and
    // every send hold it for their whole run. Only the client thread changes
    // the events, since removing one waits for its callback to end.
    std::mutex mMutex;
    std::string mName;
    Dispatcher* mDispatcher;
    Fd mFd;
    // A descriptor that a failed send gave up; the client thread closes it
    // after taking its events down, so a receive in progress never reads a
    // reused number.
    Fd mClosing;
    // Set from a failed send or the peer's close until onDisconnect has taken
    // the old connection down; no new connection is made meanwhile, and the
    // events still armed on the old descriptor read nothing more.
    std::atomic<bool> mDisconnectPending{false};
    // Set by a failed connection attempt until one succeeds: retries are
    // not logged.
    bool mRetrying = false;
    Socket mSocket;
    EventHook<SocketClientManager, void, Clock> mClock;
    EventHook<SocketClientManager, void, Event> mCloseEvent;
    Service::Requester mRequester;
    // Guards mHandlers and mTickHandlers; held while a handler runs (recursive, so a handler
    // may register or unregister).
    std::recursive_mutex mHandlersMutex;
    struct Registration {
        Handler handler;
        uint64_t token = 0;
    };
    // Per id, oldest first; the last one receives.
    std::map<uint32_t, std::vector<Registration>> mHandlers;
    uint64_t mLastToken = 0;
    std::map<uint32_t, std::function<void()>> mTickHandlers;
    uint32_t mLastStatus = 2;
    std::atomic<uint64_t> mConnections{0};
    DatagramLogLimits mLogLimits;
    // client thread
    std::array<uint8_t, kReceiveBufferSize> mReceiveBuffer{};
    // Each failure line is limited per client: one client's failures hold
    // back no other client's, nor another kind of its own.
    LogRateLimit mFatalLogLimit;
    LogRateLimit mClosingLogLimit;
    LogRateLimit mSendMsgFailLogLimit;
    LogRateLimit mWriteFailLogLimit;
    LogRateLimit mReadFailLogLimit;
    LogRateLimit mUnparsedLogLimit;
    LogRateLimit mNoHandlerLogLimit;
    LogRateLimit mHandleFailLogLimit;
    LogRateLimit mErrorLogLimit;
    LogRateLimit mNoErrorHandlingLogLimit;
};
