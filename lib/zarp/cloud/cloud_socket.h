#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zarp/cloud/cloud_delegates.h"
#include "zarp/cloud/reconnect_backoff.h"
#include "zarp/cloud/websocket_endpoint.h"

// The plumbing the three cloud connections (Device, Account, Show) share:
// the websocket and its current connection, the filter that keeps events of
// an older connection out, the stepped back-off, the keep-alive pings, the
// close after a lost pong and the shutdown. What a connection does with its
// messages, opens and closes stays with the connection object.
//
//   static CloudSocketKind kind{"Account", 10, ...};
//   CloudSocket mSocket{kind, mLock, this, &mCallbacks, mFacade};
//   mSocket.start(handlers, "account-backoff");
//   int id = mSocket.connect(url);
//   mSocket.reattempt();          // after a lost connection
namespace ZarpCloud {

// One kind of connection: what differs between the three, and the flags and
// counter every object of the kind shares for the life of the process.
struct CloudSocketKind {
    CloudSocketKind(const char* name, int pingIntervalSeconds, bool countsAttempts, bool onePingThread,
                    const char* attemptText, const char* attemptEnd)
        : name(name),
          pingIntervalSeconds(pingIntervalSeconds),
          countsAttempts(countsAttempts),
          onePingThread(onePingThread),
          attemptText(attemptText),
          attemptEnd(attemptEnd)
    { }
    const char* name;
    int pingIntervalSeconds;
    // Account and Show count their attempts since the last open and stay
    // silent on the first one; the Device reports every attempt.
    bool countsAttempts;
    // The Device keeps one ping thread, which pings each new connection.
    bool onePingThread;
    // The attempt line, before and after the time-out.
    const char* attemptText;
    const char* attemptEnd;

    std::atomic<bool> alive{false};
    std::atomic<bool> pingFlag{true};
    std::atomic<bool> pingThreadRunning{false};
    std::mutex pingCounterLock; // guards pingCounter
    int32_t pingCounter = 1;
};

class CloudSocket {
public:
    // ownerLock guards the fields here that are not atomic, as it guards the
    // owner's: the owner holds it across a handler, the socket takes it
    // itself where it is called without.
    CloudSocket(CloudSocketKind& kind, std::recursive_mutex& ownerLock, void* owner,
                const DeviceClientCallbacks* callbacks, void* facade, uint32_t connTimeoutValue);
    CloudSocket(const CloudSocket&) = delete;
    CloudSocket& operator=(const CloudSocket&) = delete;

    // Makes the websocket, the back-off worker and the ping threads, and
    // marks the kind alive. An object that never starts has no websocket.
    void start(const WebsocketEndpointCallbacks& handlers, const std::string& runnerName);
    // Ends every event, back-off step and ping of the owner; waits for one
    // that runs.
    void shutdown();
    bool alive() const { return mKind.alive; }
    void turnPingOn() { mKind.pingFlag = true; }
    void turnPingOff() { mKind.pingFlag = false; }

    // The connection: -1 when it cannot start (no websocket, or the
    // endpoint refused); else its id, which becomes the current one.
    bool hasWebsocket() const { return mWebsocket != nullptr; }
    int connect(const std::string& url);
    void close(uint16_t code, const std::string& reason);
    void send(const std::string& text);
    void sendOn(int id, const std::string& text);
    int connectionId() const { return mConnectionId; }
    std::string fiveTuple() const;

    // The five-tuple hash of the connection opened last.
    void opened(const std::string& hash);
    std::string openHash() const;
    // An event of the connection opened last; an older one's is logged (when
    // ignoreTag is given) and refused.
    bool current(const std::string& hash, const char* ignoreTag, int level = 2) const;
    // A message is handled only when it comes on the current connection and
    // names a type; an untyped one is logged by its size alone (it may carry
    // a secret).
    bool accepts(const std::string& payload, const std::string& hash, const char* ignoreTag, const char* untypedText,
                 const char* untypedTag) const;

    // Pings: started on an open, one tick per interval while the kind's
    // flag is set; a tick of an earlier connection's thread only logs.
    void startPings();
    void pingTick(int32_t threadPingId);
    int32_t pingId() const { return mPingID; }

    // A lost pong: the line, then the close with code 1012 and the kind's
    // reason, and the pings off.
    void logPongTimeout() const;
    void closeAfterPongTimeout();

    // Back-off. reattempt reports, then waits one step on the back-off
    // worker and runs afterWait there (without the lock), or, when none is
    // given, logs the delay and asks the facade to connect again.
    void setConnTimeoutValue(uint32_t seconds);
    uint32_t connTimeoutValue() const { return mConnTimeoutValue; }
    void reattempt(std::function<void()> afterWait = nullptr);
    void resetBackoff();
    void resetDelay() { mBackoffDelay = kBackoffInitialDelayUs; }
    uint32_t backoffDelay() const { return mBackoffDelay; }
    int32_t attempts() const;
    bool reattempting() const;
    // After a going-away close: connect at once, unless another came
    // within the last few seconds; then one back-off step later.
    void goingAwayReconnect(std::function<void()> connect);

    void report(int32_t state, int32_t reason) const;
    // Other delayed work of the owner, on the back-off worker.
    void post(std::chrono::microseconds delay, std::function<void()> work);

private:
    CloudSocketKind& mKind;
    std::recursive_mutex& mLock;
    void* mOwner;
    const DeviceClientCallbacks* mCallbacks;
    void* mFacade;
    WebsocketEndpoint* mWebsocket = nullptr;
    std::atomic<int> mConnectionId{0};
    std::string mOpenHash;
    std::atomic<uint32_t> mConnTimeoutValue{0};
    std::atomic<uint32_t> mBackoffDelay{kBackoffInitialDelayUs};
    bool mReattempting = false;
    int32_t mReattemptCounter = 0;
    std::atomic<int32_t> mPingID{0};
    GoingAwayPacer mGoingAwayPacer;
    std::unique_ptr<DelayedRunner> mRunner;
    std::unique_ptr<PingThreads> mPings;
};

} // namespace ZarpCloud
