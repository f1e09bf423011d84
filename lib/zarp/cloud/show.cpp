/*
 * Runs the websocket link to one show: it connects, sends requests, routes incoming messages by
 * their type and decides after each close whether to retry. CloudSocket carries the traffic, and
 * its events come back to the on... handlers, which take the recursive mLock and, where a hash is
 * supplied, compare it with that of the open connection. An open updates the connection level and
 * the host, while a close or failure leads to a reconnect, a removal from the show or nothing. The
 * release hooks at the end use a lock of their own.
 */
#include "zarp/cloud/show.h"

#include <cstdlib>

#include "zarp/cloud/cloud_json.h"
#include "zarp/cloud/cloud_log.h"
#include "zarp/cloud/device_identity.h"
#include "zarp/cloud/websocket_endpoint.h"

namespace ZarpCloud {

namespace {
// One instance serves the whole process, so alive and the ping flag are shared by every Show; that
// is why the functions that touch them are static.
CloudSocketKind showKind{"Show",
                         25,
                         true,
                         false,
                         "********************* Show.trying to connect **********************.ORVIK_CloudConnInfo."
                         "connecting ... (timeout:",
                         " sec)"};

} // namespace

bool Show::alive()
{
    return showKind.alive;
}
void Show::turnPingOn()
{
    showKind.pingFlag = true;
}
void Show::turnPingOff()
{
    showKind.pingFlag = false;
}

Show::Show(void* facade, const DeviceClientCallbacks& callbacks, int32_t environment, uint32_t connTimeoutValue)
    : mFacade(facade),
      mCallbacks(callbacks),
      mEnvironment(environment),
      mSocket(showKind, mLock, this, &mCallbacks, facade, connTimeoutValue)
{
    // Started in the body rather than the initializer list because events may use fields declared
    // after mSocket, which are initialized only by now.
    mSocket.start(websocketHandlers(), "show-backoff");
}

Show::~Show()
{
    cloudLog("a.Show::~Show", 2, "Show::~Show");
    // Must come before the members go: mSocket is declared ahead of most fields and so is
    // destroyed after them, and a late event would otherwise reach fields that no longer exist.
    shutdown();
    cloudLog("b.Show::~Show", 2, "Show::~Show");
}

void Show::shutdown()
{
    mSocket.shutdown();
}

void Show::setDeviceId(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mDeviceId = id;
}

void Show::setConnTimeoutValue(uint32_t seconds)
{
    mSocket.setConnTimeoutValue(seconds);
}

void Show::report(int32_t state, int32_t reason)
{
    mSocket.report(state, reason);
}

void Show::updateConnLevel(int32_t level)
{
    if (mCallbacks.updateConnLevelCallback && mFacade)
        mCallbacks.updateConnLevelCallback(mFacade, level);
}

// True from an open until a close that carries the current hash; the close of a replaced
// connection does not change it.
bool Show::isConnected() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mOpen;
}

// ---- connecting and closing ----

int32_t Show::connectToShowWebSocket(const std::string& baseUrl, const std::string& token, int32_t zarpId,
                                     const std::string& deviceInfoQuery)
{
    if (!alive())
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mSocket.hasWebsocket()) {
        cloudLog("no showWebWebsocket1!!!!", 2, "Show::connectToShowWebSocket");
        return -1;
    }
    std::string encodedToken;
    // Checked before any field is stored, so a refused token leaves the previous link intact for
    // later reconnects.
    if (!encodeQueryValue(token, encodedToken)) {
        cloudLog("show token holds CR or LF: refused", 6, "Show::connectToShowWebSocket");
        return -1;
    }
    mZarpId = zarpId;
    mShowWebsocketBaseUrl = baseUrl;
    mShowToken = token;
    // Base B, token T and query Q give B?token=T followed by Q. Only the token is encoded here, so
    // deviceInfoQuery must arrive encoded and begin with its own separator. The whole URL is kept
    // because onClose() reconnects with it after a 1001 close.
    mShowConnectUrl = baseUrl + "?token=" + encodedToken + deviceInfoQuery;
    // Built separately from mShowConnectUrl so that hiddenSecret() stands where the token would
    // be; keep the real URL out of this log line.
    cloudLog("zarpId: " + std::to_string(zarpId) + ", showConnetURL: " + baseUrl + "?token=" + hiddenSecret()
                 + deviceInfoQuery,
             2, "Show::connectToShowWebSocket");
    // The callee locks mLock again, which works only because the mutex is recursive.
    return connectToShowWebSocketUsingShowURL(mShowConnectUrl);
}

int32_t Show::connectToShowWebSocketUsingShowURL(const std::string& url)
{
    if (!alive())
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mSocket.hasWebsocket()) {
        cloudLog("no showWebWebsocket2!!!!", 2, "Show::connectToShowWebSocketUsingURL");
        return -1;
    }
    cloudLog("this->zarpId : " + std::to_string(mZarpId) + ", showConnetURL: " + mShowWebsocketBaseUrl
                 + "?token=" + hiddenSecret(),
             2, "Show::connectToShowWebSocketUsingShowURL");
    int id = mSocket.connect(url);
    // The negative id still goes back to the caller, but a retry has already been requested by
    // then, so the caller should not add its own.
    if (id < 0) {
        cloudLog("Connect initialization error", 4, "Show::connectToShow");
        // A connection that cannot even start is a failed attempt.
        reattemptToConnect();
        return id;
    }
    cloudLog("ID: " + std::to_string(id), 2, "Show::connectToShow");
    cloudLog("", 4, "Show::connectToShow");
    // mLock is still held during this pause, so handlers on other threads wait until the method
    // returns.
    sleepResuming(std::chrono::microseconds(100));
    return id;
}

void Show::closeShowWS()
{
    // onClose() compares the reason with this exact text to recognise a close the unit asked for,
    // so change both together.
    closeShowWS(1000, "local-normal");
}

void Show::closeShowWS(const std::string& reason)
{
    // A 1000 close whose reason is not "local-normal" takes the removal branch of onClose().
    closeShowWS(1000, reason);
}

void Show::closeShowWS(uint16_t code, const std::string& reason)
{
    cloudLog(reason, 4, "Show::closeShowWS");
    mSocket.close(code, reason);
}

// ---- requests ----

void Show::send(const std::string& payload)
{
    mSocket.send(payload);
}

// Sends a request that has no arguments, for example {"action":"servers"} for findServers(); tag
// is used for the log only.
void Show::sendAction(const char* action, const char* tag)
{
    if (!alive())
        return;
    cloudLog("", 2, tag);
    send(compactJson(nlohmann::json{{"action", action}}));
}

void Show::findServers()
{
    sendAction("servers", "Show::findServers");
}
void Show::getShowInfo()
{
    sendAction("show", "Show::getShowInfo");
}
void Show::getDeviceInfo()
{
    sendAction("devices", "Show::getDeviceInfo");
}

void Show::getDeviceServiceConfig()
{
    if (!alive())
        return;
    std::string deviceId;
    {
        // This lock covers just the copy of the id, so it is not held while the message is built
        // and sent.
        std::lock_guard<std::recursive_mutex> lock(mLock);
        deviceId = mDeviceId;
    }
    send(compactJson(nlohmann::json{{"action", "get-device-service-config"}, {"deviceID", deviceId}}));
    cloudLog("message sent", 2, "Show::getDeviceServiceConfig");
}

void Show::sendPostStats(std::unique_ptr<LinkStatsReport> report)
{
    // The record is the show's from here; it is freed on every path.
    if (!alive() || !report)
        return;
    send(postStatsMessage(*report));
}

// ---- websocket events (I/O thread) ----

void Show::onOpen(const std::string& hash)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mSocket.hasWebsocket())
        return;
    cloudLog(".move.to.level.3.fiveTuple - " + mSocket.fiveTuple() + ", hashValue:" + hash, 4, "\u25B7Show::didOpen");
    // A different hash is only logged here, not refused: a new connection brings a new hash, and
    // opened() then makes it the one later events are checked against.
    if (!mSocket.current(hash, nullptr))
        cloudLog("NEW.CONN." + hash + ", WhenOPENED.hashValue: " + mSocket.openHash(), 2, "\u25B7Show::didOpen");
    mSocket.opened(hash);
    mOpen = true;
    updateConnLevel(3);
    didOpen();
    // Comes after didOpen(), which reads reattempting() and attempts() to choose what the host is
    // told; an earlier reset would disturb that choice.
    resetExpBackoffDelay();
}

void Show::didOpen()
{
    // The host was not told of the 1001 close, so it gets no connectedPaired for the reopening
    // either. Clearing the flag limits this to one open.
    if (mReconnectedAfterGoingAway) {
        cloudLog("\U0001F921\U0001F921\U0001F921.cloudConnectionCallback.{reconnected.after.goingAway}.send.no "
                 "callback",
                 4, "Show::didOpen");
        mReconnectedAfterGoingAway = false;
        return;
    }
    consolePrint(percentLine(43) + " \n" + "            Added to a show! \n" + percentLine(43) + " \n");
    mSocket.startPings();
    if (mSocket.reattempting()) {
        // Matches the attempts() > 1 test in onClose() and onFail(). After a 1006 close with one
        // attempt, the host hears of neither the loss nor the return; from two attempts on,
        // connectedPaired is reported.
        if (mSocket.attempts() < 2) {
            cloudLog("\U0001F30D\U0001F34E\U0001F34E\U0001F34E Success in first attempt to reconnect  --> DO NOTHING. "
                     "isReattemptingToConnect.true. reattemptToConnectCounter:"
                         + std::to_string(mSocket.attempts()),
                     2, "Show::didOpen");
            return;
        }
        cloudLog("\U0001F30D\U0001F34E\U0001F34E\U0001F34E  isReattemptingToConnect.true. reattemptToConnectCounter:"
                     + std::to_string(mSocket.attempts()),
                 2, "Show::didOpen");
    } else {
        cloudLog("\U0001F30D\U0001F30D\U0001F30D", 2, "Show::didOpen");
    }
    if (mCallbacks.cloudConnectionCallback && mFacade) {
        cloudLog("\U0001F30DcloudConnectionCallback.{connectedPaired}", 4, "Show::didOpen");
        report(kConnectedPaired, kReasonNone);
    }
}

void Show::sendPingShowWebSocket(int32_t threadPingId)
{
    mSocket.pingTick(threadPingId);
}

void Show::onMessage(const std::string& payload, const std::string& hash)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mSocket.accepts(payload, hash, "\U0001F30DShow::showDidReceiveMsg",
                        "received unknown  msg: ", "Show::showDidReceiveMsg"))
        messageFactory(payload);
}

// Can be called directly as well as from onMessage(), so it does its own alive check and locking;
// the hash check is done only in onMessage().
void Show::messageFactory(const std::string& payload)
{
    if (!alive())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // The last argument turns exceptions off, so bad JSON yields a discarded value. A cut-off text
    // such as {"type": and a valid object without a type are both dropped below.
    nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
    std::string type;
    if (message.is_discarded() || !jsonString(message, "type", type)) {
        cloudLog("malformed msg dropped", 4, "Show::messageFactory");
        return;
    }
    cloudLog(type, 2, "Show::messageFactory");
    // A requested service configuration and one pushed by the cloud share a handler. Two return
    // types are accepted without action, "message" is only logged, and an unknown type is logged
    // without closing the link.
    if (type == "server-state-update")
        processServerStateUpdate(message);
    else if (type == "server-return")
        processServerReturn(message);
    else if (type == "show-return")
        storeShowReturn(message);
    else if (type == "device-return")
        storeDeviceReturn(message);
    else if (type == "get-device-service-config-return" || type == "device-service-config-update")
        processGetServiceConfigReturn(message);
    else if (type == "connection-context-message")
        processConnectionContextMessage(message);
    else if (type == "show-device-config-return" || type == "device-routing-return")
        return;
    else if (type == "message")
        cloudLog(type, 2, "Show::messageFactory. reset/reboot/inputFormat");
    else
        cloudLog("Unrecognised msg type!" + type, 2, "Show::messageFactory");
}

void Show::onClose(uint16_t code, const std::string& reason, const std::string& hash)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    cloudLog("", 4, "Show::didCloseWS");
    // A late close from a replaced connection must stop here, or it would mark the new one as
    // closed and start a second reconnect.
    if (!mSocket.current(hash, "\U0001F30DShow::didCloseWS")) {
        cloudLog("ignore.msg.invalid.hashValue", 4, "Show::didClose");
        return;
    }
    mOpen = false;
    // Cleared for each current close, so that only the 1001 branch below leaves it set for the
    // next open.
    mReconnectedAfterGoingAway = false;
    // 1001 is the standard "going away" code. The host's connection level stays as it is and the
    // same URL is opened again, so the host sees no loss.
    if (code == 1001) {
        if (mCallbacks.updateConnLevelCallback)
            cloudLog("going.away.no.updateConnLevel", 4, "Show::didClose");
        cloudLog("GoingAway", 4, "Show::didClose");
        // Set before the reconnect is requested, because didOpen() reads it when the new
        // connection opens.
        mReconnectedAfterGoingAway = true;
        // The lambda holds its own copy, so it can run later without reading mShowConnectUrl,
        // which a new connect call may have replaced. It also captures this, so it must not run
        // after the object is gone.
        std::string url = mShowConnectUrl;
        mSocket.goingAwayReconnect([this, url] { connectToShowWebSocketUsingShowURL(url); });
        return;
    }
    if (mCallbacks.updateConnLevelCallback) {
        cloudLog("move.to.level.2", 4, "Show::didClose");
        updateConnLevel(2);
    }
    const std::string line59 = percentLine(59) + " \n";
    // 1006 is never sent by a peer; it stands for a connection that ended without a close frame.
    if (code == 1006) {
        consolePrint(line59 + "   \U0001F30DShow::didCloseWS. Abnormal Close.  " + reason + "\n" + line59);
        // The first losses stay silent: with attempts() at 0 or 1 only the retry is requested, and
        // from 2 on the host also gets noConnection.
        if (mCallbacks.cloudConnectionCallback && mSocket.attempts() > 1) {
            cloudLog("cloudConnectionCallback.{noConnection.unreachableCloud}.. call reattemptToConnect", 4,
                     "Show::didClose");
            report(kNoConnection, kUnreachableCloud);
        }
        reattemptToConnect();
    } else if (code == 1012) {
        consolePrint(line59 + "    \U0001F30DShow::didCloseWS.Pong TimedOut..  " + reason + "\n" + line59);
        turnPingOff();
        if (mCallbacks.cloudConnectionCallback && mSocket.attempts() > 1) {
            cloudLog("cloudConnectionCallback.{1003.close.upon.pongTimeOutCloseCall}.cloudConnectionCallback.{"
                     "noConnection.unreachableCloud}",
                     4, "Show::didClose");
            report(kNoConnection, kUnreachableCloud);
        }
        reattemptToConnect();
    } else if (code == 1000) {
        turnPingOff();
        // Neither outcome of a 1000 close retries. A close the unit asked for ends here, while any
        // other reason means the show let the unit go, so the server data is cleared and the host
        // is told.
        if (reason == "local-normal") {
            cloudLog("local-normal", 4, "Show::didClose");
            return;
        }
        cloudLog("normalClose", 4, "Show::didClose");
        resetLiveServerInfo();
        // The host is called with mLock held. It may call back into this object on the same
        // thread, but waiting there for another thread that needs mLock would deadlock.
        if (mCallbacks.removedFromShow && mFacade)
            mCallbacks.removedFromShow(mFacade);
        sendNoneServiceCallBack();
    } else {
        // Any other code, such as 1011, is reported at once, whatever the attempt count, and then
        // retried.
        cloudLog("cloudConnectionCallback.unknown close.c_num: " + std::to_string(code), 4, "Show::didClose");
        report(kNoConnection, kReasonNone);
        reattemptToConnect();
    }
}

// This event brings no hash, so it is acted on unchecked, unlike a close or a pong timeout. Both
// numbers are only printed and do not affect the retry.
void Show::onFail(uint16_t state, uint32_t httpStatus)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    cloudLog("", 4, "Show::didFailToConnectWS");
    const std::string line73 = percentLine(73) + " \n";
    consolePrint(line73 + " ZARP Show WS Failed to connect. CODE1::" + std::to_string(state)
                 + " , CODE2::" + std::to_string(httpStatus) + "\n" + line73);
    cloudLog("{failedToConnect}", 4, "Show::didFailToConnect");
    closeShowWS("close-after-failed-to-connect");
    if (mCallbacks.cloudConnectionCallback && mSocket.attempts() > 1) {
        cloudLog("cloudConnectionCallback.{noConnection.unreachableCloud}.. call reattemptToConnect", 4,
                 "Show::didFailToConnectWS");
        report(kNoConnection, kUnreachableCloud);
    }
    // A failed handshake is retried as a lost connection is.
    reattemptToConnect();
}

void Show::onPongTimeout(const std::string& hash)
{
    mSocket.logPongTimeout();
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // A timeout that belongs to a replaced connection must not close the present one.
    if (!mSocket.current(hash, nullptr))
        return;
    cloudLog("\U0001F976.same from current open show ws." + hash + ", WhenOPENED.hashValue: " + mSocket.openHash(), 2,
             "Show::didRcvdPongTimeoutMsg");
    // Only the close is asked for here; reconnecting is left to onClose(), so that one loss does
    // not start two retries.
    if (alive() && mSocket.hasWebsocket())
        mSocket.closeAfterPongTimeout();
}

// ---- back-off ----

void Show::resetExpBackoffDelay()
{
    mSocket.resetBackoff();
}

// The wait runs on the back-off worker; then the show is linked again (the
// facade opens it with the account's latest link).
void Show::reattemptToConnect()
{
    // The lambda only passes level 10 to the host; when it runs and how long the wait lasts are up
    // to mSocket.
    mSocket.reattempt([this] { updateConnLevel(10); });
}

// ---- release hooks (host thread) ----

void Show::turnIsZARPStreamingNowOff()
{
    cloudLog("", 2, "Show::turnIsZARPStreamingNowOff");
    // A separate lock keeps the host thread from waiting for a handler that holds mLock. Although
    // the flag is atomic, it and the counter must change as one step for the server list's check
    // to hold.
    std::lock_guard<std::mutex> lock(mReleaseHookLock);
    mIsZARPStreamingNow = false;
    ++mReleaseHooks;
}

void Show::turnOnPrivateCanFireZARPAfterRelease()
{
    cloudLog("Turn.ON", 2, "Show::turnOnPrivateCanFireZARPAfterRelease");
    std::lock_guard<std::mutex> lock(mReleaseHookLock);
    mPrivateCanFireZARPAfterRelease = true;
    // Counted even though the streaming flag is not touched here: a server list in progress must
    // notice this hook too.
    ++mReleaseHooks;
}

void Show::turnOffActiveZarpServiceFlag()
{
    cloudLog("", 2, "Show::turnOffActiveZarpServiceFlag");
    // Not one of the counted hooks; it is a single atomic store that depends on no other field, so
    // it takes no lock.
    mActiveZarpServiceFlag = false;
}

} // namespace ZarpCloud
