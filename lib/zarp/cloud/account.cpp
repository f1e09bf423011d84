/*
 * Keeps the websocket to the cloud account open and acts on what arrives through it.
 * connectToAccount builds the URL from the stored token and device query, and the socket's events
 * then come back through onOpen, onMessage, onClose and onFail. Messages are sorted by their type
 * in messageFactory, while a close or failure leads to a retry, an unpairing or nothing, depending
 * on its code. The token, environment and device query must be set before connecting, since the
 * URL is put together at that moment. Connection and link fields are shared between threads under
 * one recursive lock, which lets handlers call each other while holding it.
 */
#include "zarp/cloud/account.h"

#include <cstdio>

#include "util/printable_text.h"
#include "zarp/cloud/cloud_json.h"
#include "zarp/cloud/cloud_log.h"
#include "zarp/cloud/device_identity.h"
#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/websocket_endpoint.h"

namespace ZarpCloud {

namespace {
// There is one such object for all Account instances, which is why alive() and the ping switches
// can be static: turning pings off through one instance turns them off for the others. It cannot
// be const, because pingFlag is written.
CloudSocketKind accountKind{"Account",
                            10,
                            true,
                            false,
                            "********************* Account.trying to connect ********************** "
                            "ORVIK_CloudConnInfo.connecting ... (timeout:",
                            " sec) (timeout=0 means try forever)"};

} // namespace

bool Account::alive()
{
    return accountKind.alive;
}
void Account::turnPingOn()
{
    accountKind.pingFlag = true;
}
void Account::turnPingOff()
{
    accountKind.pingFlag = false;
}

// The socket receives the addresses of the mCallbacks member and of this, and uses mLock. Members
// are initialised in the order of their declaration, so mCallbacks and mLock must stay declared
// before mSocket in the class.
Account::Account(void* facade, const DeviceClientCallbacks& callbacks, int32_t environment, uint32_t connTimeoutValue)
    : mFacade(facade),
      mCallbacks(callbacks),
      mSocket(accountKind, mLock, this, &mCallbacks, facade, connTimeoutValue)
{
    cloudLog("", 2, "Account::Account");
    mSocket.start(websocketHandlers(), "account-backoff");
    mEnvironment = environment;
    setEnv(environment);
}

Account::~Account()
{
    cloudLog("", 2, "Account::~Account");
    // Events have to end while the members are still whole, since the handlers use the lock, the
    // callbacks and the link fields.
    shutdown();
    cloudLog("delete accountWebWebsocket", 2, "Account::~Account");
}

void Account::shutdown()
{
    mSocket.shutdown();
}

// Chooses the storage name under which the host keeps the account token. An environment without a
// name is logged and the earlier key stays in force.
void Account::setEnv(int32_t environment)
{
    std::string key = pairingKeyName(PairingValue::kAccountToken, environment);
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (key.empty()) {
        cloudLog("\u274Cinvalid env", 4, "Account::setEnv");
        return;
    }
    mAccountTokenKey = key;
}

void Account::setDeviceId(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mDeviceId = id;
}

// Takes effect at the next connectToAccount; a connection already open keeps the token it was
// opened with.
void Account::setAccountToken(const std::string& token)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mAccountToken = token;
}

// The query is added to the URL exactly as given, right after the token value, so it must bring
// its own leading "&" and already be encoded.
void Account::setDeviceInfoQuery(const std::string& query)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mDeviceInfoQuery = query;
}

void Account::report(int32_t state, int32_t reason)
{
    mSocket.report(state, reason);
}

void Account::removedFromAccoutWS()
{
    if (mCallbacks.removedFromAccoutWS && mFacade)
        mCallbacks.removedFromAccoutWS(mFacade);
}

// ---- connection ----

int Account::connectToAccount(const std::string& url)
{
    // 0 here means that nothing was tried; no retry is scheduled either.
    if (!alive())
        return 0;
    int id;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        if (!mSocket.hasWebsocket()) {
            cloudLog("no accountWebWebsocket!", 2, "Account::connectToAccount");
            // Returns before the back-off below: without a websocket object there is nothing to
            // retry with.
            return -1;
        }
        // Kept without the token, because the reconnect after a 1001 close passes it back to this
        // method, which adds the current token again.
        mAccountBaseUrl = url;
        std::string encodedToken;
        // A line break in the token could otherwise end the request line of the handshake early.
        if (!encodeQueryValue(mAccountToken, encodedToken)) {
            cloudLog("account token holds CR or LF: refused", 6, "Account::connectToAccount");
            id = -1;
        } else {
            mAccountConnectUrl = url + "?token=" + encodedToken + mDeviceInfoQuery;
            cloudLog(std::string("accountConnetURL: ") + url + "?token=" + hiddenSecret(), 2,
                     "Account::connectToAccount");
            id = mSocket.connect(mAccountConnectUrl);
        }
    }
    if (id < 0) {
        // A connection that cannot even start says nothing about the token:
        // it is kept, and the attempt is retried through the back-off.
        cloudLog("Connect initialization error", 6, "Account::connectToAccount");
        reattemptToConnect();
    }
    sleepResuming(std::chrono::microseconds(200));
    return id;
}

// Uses 1000, the normal closure code. The reason text matters for that code: onClose takes
// "local-normal" as this side's own close and any other reason as an unpairing.
void Account::closeAccountWS(const std::string& reason)
{
    closeAccountWS(1000, reason);
}

void Account::closeAccountWS(uint16_t code, const std::string& reason)
{
    mSocket.close(code, reason);
}

void Account::sendMsg(int id, const std::string& payload, const std::string& label)
{
    cloudLog(label + ", accountFiveTupleHash: " + mSocket.openHash(), 2, "Account::sendMsg");
    mSocket.sendOn(id, payload);
}

void Account::requestLink()
{
    if (!alive())
        return;
    // An exception from building or sending the message is logged here and does not travel up into
    // didOpen and the socket's event handling.
    try {
        sendMsg(mSocket.connectionId(), compactJson(nlohmann::json{{"action", "get-link"}}), "requestLink");
    } catch (const std::exception& e) {
        cloudLog(std::string("Exception:  ") + e.what(), 1, "Account::requestLink");
    }
}

void Account::onOpen(const std::string& hash)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    cloudLog("fiveTuple - " + mSocket.fiveTuple() + ", hashValue:" + hash, 4, "\u25B7Account::didOpen");
    // The hash is stored before didOpen, which already sends on this connection.
    mSocket.opened(hash);
    if (mCallbacks.updateConnLevelCallback)
        mCallbacks.updateConnLevelCallback(mFacade, 2);
    didOpen();
    // Comes after didOpen, which still reads reattempting() and attempts() to tell a quick
    // reconnect from a fresh connection.
    resetExpBackoffDelay();
}

void Account::didOpen()
{
    // The 1001 branch of onClose neither lowered the connection level nor turned the pings off, so
    // this path only asks for the link again and reports the paired state.
    if (mGoingAway) {
        cloudLog("cloudConnectionCallback.{reconnected.after.goingAway}\U0001F921\U0001F921\U0001F921", 4,
                 "Account::didOpen");
        mGoingAway = false;
        requestLink();
        report(kConnectedPaired, kReasonNone);
        return;
    }
    consolePrint(percentLine(43) + " \n" + "      Account connection succeeded!  \n" + percentLine(43) + " \n");
    mSocket.startPings();
    // onClose reports a 1006 or 1012 loss only when attempts() is above 1. With 0 or 1 attempts
    // the host was told of no such loss, so no new connected state is reported; the link is still
    // requested.
    if (mSocket.reattempting() && mSocket.attempts() < 2) {
        cloudLog("Success in first attempt to reconnect", 2, "Account::didOpen");
        requestLink();
        return;
    }
    cloudLog("\u2602\uFE0FcloudConnectionCallback.{connectedPaired}", 4, "Account::didOpen");
    report(kConnectedPaired, kReasonNone);
    requestLink();
}

void Account::sendPingAccountWebSocket(int32_t threadPingId)
{
    mSocket.pingTick(threadPingId);
}

void Account::onMessage(const std::string& payload, const std::string& hash)
{
    // A message goes further only if the socket accepts it for the connection with this hash.
    if (mSocket.accepts(payload, hash, "\u2602\uFE0FAccount::accountDidReceiveMsg",
                        "received unknown  msg: ", "Account::accountDidReceiveMsg"))
        messageFactory(payload);
}

void Account::messageFactory(const std::string& payload)
{
    if (!alive())
        return;
    // The false argument makes the parser return a discarded value instead of throwing on bad
    // JSON.
    nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
    std::string type;
    if (message.is_discarded() || !jsonString(message, "type", type)) {
        cloudLog("malformed msg dropped", 4, "Account::messageFactory");
        return;
    }
    // A "dev" message is an envelope: {"type":"dev","freeform":{"type":"link-to-show"}} is handled
    // as link-to-show. Only one layer is opened, so a "dev" inside a "dev" ends as an unrecognised
    // type.
    if (type == "dev") {
        auto freeform = message.find("freeform");
        std::string innerType;
        if (freeform == message.end() || !jsonString(*freeform, "type", innerType)) {
            // The cloud's message may be megabytes long: its start is enough.
            constexpr size_t kShown = 256;
            // A 300-byte payload prints its first 256 bytes followed by "... (300 bytes)".
            consolePrint("Orvik.DevMsg: "
                         + (payload.size() <= kShown ? printableText(payload)
                                                     : printableText(payload.substr(0, kShown)) + "... ("
                                    + std::to_string(payload.size()) + " bytes)")
                         + "\n");
            return;
        }
        // freeform points into message, so the inner object is copied out before message is
        // replaced.
        nlohmann::json inner = *freeform;
        message = std::move(inner);
        type = innerType;
    }
    if (type == "link-to-show") {
        cloudLog(type, 2, "Account::messageFactory");
        processLinkToShowMsg(message);
    } else if (type == "signed-part-url-return") {
        cloudLog(type, 2, "Account::messageFactory");
        processServerSignedUrlReturn(message);
    } else if (type == "recording-clean-up-return") {
        // Not the payload: its presigned URL is a credential for the upload.
        cloudLog(type, 2, "Account::messageFactory");
        processRecordingCleanUpReturn(message);
    } else if (type == "recording-clean-up-return-error") {
        cloudLog(type + " " + payload, 2, "Account::messageFactory");
        fileUploadCompleteCallback(message);
    } else if (type == "connection-context-message") {
        cloudLog(type, 2, "Account::messageFactory");
        processConnectionContextMsg(message);
    } else if (type == "get-device-service-config-return") {
        cloudLog(type, 2, "Account::messageFactory");
        processGetServiceConfigReturn(message);
    } else if (type == "device-service-config-update") {
        cloudLog(type, 2, "Account::messageFactory");
        processServiceConfigUpdate(message);
    } else {
        cloudLog("Unrecognised msg type!" + type, 2, "Account::messageFactory");
    }
}

// Everything is checked before any field is stored, so a malformed message leaves the previous
// link as it was.
void Account::processLinkToShowMsg(const nlohmann::json& message)
{
    cloudLog("", 4, "Account::processLinkToShowMsg");
    LinkedShow link;
    auto zarp = message.find("zarpID");
    auto created = message.find("createdAt");
    auto wsUrl = message.find("websocketUrl");
    // Each end() test stands before the use of its iterator. websocketUrl must be present but may
    // be something other than a string, such as null; it then counts as empty.
    if (!jsonString(message, "showId", link.showId) || !jsonString(message, "deviceId", link.deviceId)
        || !jsonString(message, "token", link.token) || !jsonString(message, "name", link.name)
        || !jsonString(message, "slot", link.slot) || zarp == message.end() || !zarp->is_number_integer()
        || created == message.end() || !created->is_number() || wsUrl == message.end()) {
        cloudLog("malformed link-to-show dropped", 4, "Account::processLinkToShowMsg");
        return;
    }
    // Read as 64 bits first, so that 2147483648 is dropped and not wrapped into a negative id.
    int64_t zarpId = zarp->get<int64_t>();
    if (zarpId < INT32_MIN || zarpId > INT32_MAX) {
        cloudLog("link-to-show zarpID out of range: dropped", 4, "Account::processLinkToShowMsg");
        return;
    }
    link.zarpID = static_cast<int32_t>(zarpId);
    link.createdAt = created->get<double>();
    if (wsUrl->is_string())
        link.websocketUrl = wsUrl->get<std::string>();
    // Only a TLS websocket URL is followed; anything else falls back to the
    // environment's show endpoint.
    if (link.websocketUrl.rfind("wss://", 0) != 0 || link.websocketUrl.find_first_of("\r\n") != std::string::npos)
        link.websocketUrl.clear();
    {
        // The link fields change together under the lock. The facade is called only after the lock
        // is released, and by then the getters return the new link.
        std::lock_guard<std::recursive_mutex> lock(mLock);
        mLinkedShow = link;
        printLinkedShowInfo();
        mShowWebsocketUrl = link.websocketUrl;
        mShowToken = link.token;
        mShowZarpId = link.zarpID;
    }
    if (mCallbacks.didLinkToShow && mFacade)
        mCallbacks.didLinkToShow(mFacade);
}

// Reads mLinkedShow without locking, so the caller must hold mLock.
void Account::printLinkedShowInfo()
{
    char created[64];
    // A very large createdAt has more digits than the buffer holds; snprintf cuts it at 63
    // characters.
    std::snprintf(created, sizeof created, "%.6f", mLinkedShow.createdAt);
    cloudLog("Linked show info: showID: " + mLinkedShow.showId + ", deviceId: " + mLinkedShow.deviceId
                 + ", zarpID: " + std::to_string(mLinkedShow.zarpID) + ", name: " + mLinkedShow.name
                 + ", createdAt: " + created + ", slot: " + mLinkedShow.slot + ", token: " + hiddenSecret()
                 + ", showWebsocketUrl: " + mLinkedShow.websocketUrl,
             2, "Account::printLinkedShowInfo");
}

// Returns a copy made under the lock, so the caller can keep it while a new link arrives.
std::string Account::showWebsocketUrl() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mShowWebsocketUrl;
}

std::string Account::showToken() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mShowToken;
}

int32_t Account::zarpID() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mShowZarpId;
}

// Decides by close code: 1001 reconnects quietly, 1006 and 1012 retry through the back-off, 1000
// ends the connection, and any other code is reported and retried.
void Account::onClose(uint16_t code, const std::string& reason, const std::string& hash)
{
    // Remembers the unpairing until the lock is released, because removedFromAccoutWS calls into
    // the facade.
    bool unpaired = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        cloudLog("c_num: " + std::to_string(code), 4, "Account::didClose");
        // A late close from a connection that has since been replaced must not disturb the present
        // one.
        if (!mSocket.current(hash, "\u2602\uFE0FAccount::didCloseWS", 4))
            return;
        if (!mCallbacks.updateConnLevelCallback)
            return;
        if (code != 1001) {
            cloudLog("move.to.level.1", 4, "Account::didClose");
            mCallbacks.updateConnLevelCallback(mFacade, 1);
            mGoingAway = false;
        } else {
            cloudLog("going.away.no.updateConnLevel", 4, "Account::didClose");
        }
        const std::string line59 = percentLine(59) + " \n";
        if (code == 1001) {
            cloudLog("GoingAway", 4, "Account::didClose");
            // Makes the next didOpen take its short path.
            mGoingAway = true;
            std::string base = mAccountBaseUrl;
            // The URL is captured by value, so the later call does not read the member without the
            // lock.
            mSocket.goingAwayReconnect([this, base] { connectToAccount(base); });
        } else if (code == 1006) {
            consolePrint(line59 + " Account::didCloseWS. Abnormal Close " + printableText(reason) + "\n" + line59);
            turnPingOff();
            if (mCallbacks.cloudConnectionCallback && mSocket.attempts() > 1) {
                cloudLog("cloudConnectionCallback.{noConnection.unreachableCloud}.connection lost", 4,
                         "Account::didClose");
                report(kNoConnection, kUnreachableCloud);
            }
            reattemptToConnect();
        } else if (code == 1012) {
            consolePrint(line59 + " Account::didCloseWS.Pong TimedOut. " + reason + "\n" + line59);
            mGoingAway = false;
            turnPingOff();
            if (mCallbacks.cloudConnectionCallback && mSocket.attempts() > 1)
                report(kNoConnection, kUnreachableCloud);
            // The same steps as for 1006, reached when the pongs stopped coming.
            reattemptToConnect();
        } else if (code == 1000 && reason == "local-normal") {
            turnPingOff();
            // This side asked for the close: the token is kept and no retry follows.
            cloudLog("{disconnectedNormal}.local-normal", 4, "Account::didClose");
        } else if (code == 1000) {
            turnPingOff();
            cloudLog("{UNPAIRED!}.normal", 4, "Account::didClose");
            // A normal close that did not start here means that the cloud has dropped the unit, so
            // the stored token goes and there is no retry.
            deleteAccountToken();
            unpaired = true;
        } else {
            cloudLog("cloudConnectionCallback.{unknown}.c_num: " + std::to_string(code), 4, "Account::didClose");
            report(kNoConnection, kReasonNone);
            reattemptToConnect();
        }
    }
    if (unpaired)
        removedFromAccoutWS();
}

void Account::onFail(uint16_t state, uint32_t httpStatus)
{
    const std::string line73 = percentLine(73) + " \n";
    consolePrint(line73 + " Failed to connect to Account or not added yet. CODE1::" + std::to_string(state)
                 + " , CODE2::" + std::to_string(httpStatus) + "\n" + line73);
    // The cloud refused the token, so trying again with it is pointless: the failure is reported,
    // the token removed and the unit handed back. Any other status, such as 503, closes the socket
    // and retries with the same token.
    if (httpStatus == 401) {
        cloudLog("invalidToken", 4, "Account::didFailToConnect");
        report(kNoConnection, kFailedAuth);
        deleteAccountToken();
        removedFromAccoutWS();
        return;
    }
    closeAccountWS("close-after-failed-to-connect");
    bool reportLoss;
    {
        // The lock covers only the reading of the attempt count; the report is made after its
        // release.
        std::lock_guard<std::recursive_mutex> lock(mLock);
        reportLoss = mCallbacks.cloudConnectionCallback && mSocket.attempts() > 1;
    }
    if (reportLoss)
        report(kNoConnection, kUnreachableCloud);
    reattemptToConnect();
}

// Only logs and closes; it schedules no retry itself.
void Account::onPongTimeout(const std::string&)
{
    mSocket.logPongTimeout();
    mSocket.closeAfterPongTimeout();
}

void Account::deleteAccountToken()
{
    cloudLog("\u274Cremove.ACCOUNT_TOKEN", 2, "Account::deleteAccountToken");
    cloudLog("", 4, "Account::deleteAccountToken");
    if (mCallbacks.updateConnLevelCallback)
        mCallbacks.updateConnLevelCallback(mFacade, 1);
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // The host receives a bare pointer to the key, so the text is kept for the life of this
    // object. A std::list never moves its elements, so pointers from earlier calls stay valid when
    // another is added.
    mKeptTexts.push_back(mAccountTokenKey);
    const std::string& key = mKeptTexts.back();
    if (mCallbacks.removePairingDataCB)
        mCallbacks.removePairingDataCB(mFacade, key.c_str(), static_cast<uint32_t>(key.size()));
}

// The same three steps as for a 401, but with the reason kUnreachableCloud, since no
// authentication has failed.
void Account::removedFromAccount()
{
    report(kNoConnection, kUnreachableCloud);
    deleteAccountToken();
    removedFromAccoutWS();
}

// ---- back-off ----

void Account::setConnTimeoutValue(uint32_t seconds)
{
    mSocket.setConnTimeoutValue(seconds);
}

void Account::resetExpBackoffDelay()
{
    mSocket.resetBackoff();
}

// Failed starts, failed handshakes and lost connections are retried from here; only a 1001 close
// goes through goingAwayReconnect instead.
void Account::reattemptToConnect()
{
    mSocket.reattempt();
}

} // namespace ZarpCloud
