/*
 * Runs one websocket for an owner and decides which of its events, retries and pings still count.
 * The owner calls start, then connect; once a connection opens, its hash goes to opened, and later
 * events are let through only when their hash matches it. reattempt and goingAwayReconnect handle
 * lost connections from one shared delay and wait on the back-off worker. The alive flag, ping
 * flag and ping counter belong to the kind, so objects of the same kind affect one another.
 */
#include "zarp/cloud/cloud_socket.h"

#include "zarp/cloud/cloud_log.h"

namespace ZarpCloud {

CloudSocket::CloudSocket(CloudSocketKind& kind, std::recursive_mutex& ownerLock, void* owner,
                         const DeviceClientCallbacks* callbacks, void* facade, uint32_t connTimeoutValue)
    : mKind(kind),
      mLock(ownerLock),
      mOwner(owner),
      mCallbacks(callbacks),
      mFacade(facade),
      mConnTimeoutValue(connTimeoutValue)
{ }

void CloudSocket::start(const WebsocketEndpointCallbacks& handlers, const std::string& runnerName)
{
    mKind.alive = true;
    // The worker and ping threads exist before the endpoint, because its events may lead to
    // reattempt or startPings, which rely on them.
    mRunner = std::make_unique<DelayedRunner>(runnerName);
    mPings = std::make_unique<PingThreads>();
    mWebsocket = new WebsocketEndpoint(mOwner, handlers);
}

void CloudSocket::shutdown()
{
    // Ping ticks and reconnect steps test this flag, so those that begin while the teardown below
    // is under way return without touching the connection.
    mKind.alive = false;
    turnPingOff();
    // No handler, back-off step or ping of the owner runs past here; the
    // endpoint itself lives on, since its I/O thread may still be running.
    if (mWebsocket)
        mWebsocket->markDeleted();
    if (mRunner)
        mRunner->stop();
    mPings.reset();
    // Gives back the claim made in startPings, so the next object of this kind can start its own
    // thread.
    if (mKind.onePingThread)
        mKind.pingThreadRunning = false;
}

// ---- the connection ----

int CloudSocket::connect(const std::string& url)
{
    if (!mWebsocket)
        return -1;
    int id = mWebsocket->connect(url);
    // A refused connect leaves the former id in place, and close and send go on addressing that
    // connection.
    if (id >= 0)
        mConnectionId = id;
    return id;
}

void CloudSocket::close(uint16_t code, const std::string& reason)
{
    if (mWebsocket)
        mWebsocket->close(mConnectionId, code, reason);
}

void CloudSocket::send(const std::string& text)
{
    if (mWebsocket)
        mWebsocket->send(mConnectionId, text);
}

void CloudSocket::sendOn(int id, const std::string& text)
{
    if (mWebsocket)
        mWebsocket->send(id, text);
}

std::string CloudSocket::fiveTuple() const
{
    return mWebsocket ? mWebsocket->fiveTuple() : std::string();
}

void CloudSocket::opened(const std::string& hash)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mOpenHash = hash;
}

std::string CloudSocket::openHash() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mOpenHash;
}

bool CloudSocket::current(const std::string& hash, const char* ignoreTag, int level) const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (hash == mOpenHash)
        return true;
    if (ignoreTag)
        cloudLog("Ignore.msg.\u274C.Incoming.fiveTupleHashValue: " + hash + ", WhenOPENED.hashValue: " + mOpenHash,
                 level, ignoreTag);
    return false;
}

bool CloudSocket::accepts(const std::string& payload, const std::string& hash, const char* ignoreTag,
                          const char* untypedText, const char* untypedTag) const
{
    if (!current(hash, ignoreTag))
        return false;
    // This is a substring search, not a JSON parse: the word may stand anywhere, so a payload that
    // passes still has to be parsed. {"secret":"s"} has no match and is logged as 14 bytes.
    if (payload.find("type") != std::string::npos)
        return true;
    cloudLog(untypedText + std::to_string(payload.size()) + " bytes", 2, untypedTag);
    return false;
}

// ---- pings ----

void CloudSocket::startPings()
{
    turnPingOn();
    if (mKind.onePingThread) {
        bool expected = false;
        // The exchange lets one caller claim the thread. On the early return mPingID keeps its
        // value, so the ticks of a thread this object started still match, and they ping whatever
        // mConnectionId holds by then.
        if (!mKind.pingThreadRunning.compare_exchange_strong(expected, true))
            return; // the running thread pings the new connection
    }
    {
        std::lock_guard<std::mutex> lock(mKind.pingCounterLock);
        // Ids are unique within the kind, not just within this object. If one thread gets 1 and
        // the next start gets 2, ticks still carrying 1 no longer match and only log.
        mPingID = mKind.pingCounter++;
    }
    std::function<void()> onLoopEnd;
    // Captures the kind rather than this, so the end of the loop depends only on the kind still
    // existing.
    if (mKind.onePingThread)
        onLoopEnd = [&kind = mKind] { kind.pingThreadRunning = false; };
    mPings->start(
        mKind.pingIntervalSeconds, mKind.pingFlag, mPingID, [this](int32_t id) { pingTick(id); }, onLoopEnd);
}

void CloudSocket::pingTick(int32_t threadPingId)
{
    if (!alive() || !mWebsocket)
        return;
    if (threadPingId == mPingID)
        mWebsocket->send_ping(mConnectionId, "ping");
    else
        cloudLog("\u274CInvalid thread.pingID: " + std::to_string(threadPingId)
                     + " this->getPingProcessID(): " + std::to_string(mPingID),
                 1, std::string(mKind.name) + "::sendPing" + mKind.name + "WebSocket");
}

void CloudSocket::logPongTimeout() const
{
    cloudLog(std::string(mKind.name) + ".\U0001F976\U0001F976\U0001F976.pongTimeOut.CLOSE!", 4,
             std::string(mKind.name) + "::didRcvdPongTimeoutMsg");
}

void CloudSocket::closeAfterPongTimeout()
{
    close(1012, std::string("reason_") + mKind.name + "PongTimeOut");
    turnPingOff();
}

// ---- back-off ----

void CloudSocket::report(int32_t state, int32_t reason) const
{
    if (mCallbacks->cloudConnectionCallback && mFacade)
        mCallbacks->cloudConnectionCallback(mFacade, state, reason);
}

void CloudSocket::setConnTimeoutValue(uint32_t seconds)
{
    mConnTimeoutValue = seconds;
}

int32_t CloudSocket::attempts() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mReattemptCounter;
}

bool CloudSocket::reattempting() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mReattempting;
}

void CloudSocket::resetBackoff()
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mReattempting = false;
    mReattemptCounter = 0;
    mBackoffDelay = kBackoffInitialDelayUs;
}

void CloudSocket::reattempt(std::function<void()> afterWait)
{
    if (!alive())
        return;
    // Held across the reports below, so the facade's callback runs under the owner's lock: the
    // same thread may re-enter, another one waits.
    std::lock_guard<std::recursive_mutex> lock(mLock);
    const std::string tag = std::string(mKind.name) + "::reattemptToConnect";
    uint32_t timeout = mConnTimeoutValue;
    if (mKind.countsAttempts)
        ++mReattemptCounter;
    cloudLog(mKind.attemptText + std::to_string(timeout) + mKind.attemptEnd, 4, tag);
    if (mKind.countsAttempts) {
        mReattempting = true;
        if (mReattemptCounter > 1) {
            cloudLog("cloudConnectionCallback.connecting", 4, tag);
            report(kConnecting, kReasonNone);
        }
    } else {
        report(kConnecting, kReasonNone);
    }
    BackoffDecision decision = nextBackoff(mBackoffDelay, timeout);
    // Computed before mBackoffDelay is overwritten, for the log line after the wait: a delay of
    // 100000 and a sleep of 200000 give 300000 usec.
    uint32_t afterStep = mBackoffDelay + decision.sleepUs;
    mBackoffDelay = decision.newDelayUs;
    if (decision.giveUp) {
        cloudLog("reconnect ... enough .. no more attempts! giving up!", 4, tag);
        report(kNoConnection, kTimeout);
        return;
    }
    // The wait runs on the back-off worker, never on the websocket's thread;
    // what follows runs there without the owner's lock.
    mRunner->post(std::chrono::microseconds(decision.sleepUs), [this, afterStep, tag, afterWait] {
        if (!alive())
            return;
        if (afterWait) {
            afterWait();
            return;
        }
        cloudLog("[exponentialBackoffDelay].current delay: " + std::to_string(afterStep) + " usec", 2, tag);
        if (mCallbacks->reattemptToConnect && mFacade)
            mCallbacks->reattemptToConnect(mFacade);
    });
}

void CloudSocket::post(std::chrono::microseconds delay, std::function<void()> work)
{
    // Before start there is no worker and the work is dropped. Nothing here tests alive, so work
    // that depends on it must do so itself.
    if (mRunner)
        mRunner->post(delay, std::move(work));
}

void CloudSocket::goingAwayReconnect(std::function<void()> connect)
{
    // Here connect runs on the caller's thread before this method returns; on the delayed path it
    // runs on the back-off worker.
    if (mGoingAwayPacer.reconnectAtOnce()) {
        connect();
        return;
    }
    // A cloud that keeps going away is not reconnected to in a tight loop.
    BackoffDecision decision = nextBackoff(mBackoffDelay, mConnTimeoutValue);
    mBackoffDelay = decision.newDelayUs;
    mRunner->post(std::chrono::microseconds(decision.sleepUs), [this, connect] {
        if (alive())
            connect();
    });
}

} // namespace ZarpCloud
