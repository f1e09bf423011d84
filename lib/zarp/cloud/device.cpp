/*
 * Pairs a device with an account over a cloud websocket. The host is asked for the stored secret,
 * device id and account token in turn, and the device connects at the first one missing or after
 * the last. A new secret from the cloud is stored and shown as three words; when the registration
 * message arrives, id and token are stored, the socket is closed and the host is told of the join.
 * A close other than 1000 or a failed connect leads to a new attempt. The methods share a
 * recursive mutex because they call one another while holding it.
 */
#include "zarp/cloud/device.h"

#include "zarp/cloud/cloud_json.h"
#include "zarp/cloud/cloud_log.h"
#include "zarp/cloud/device_identity.h"
#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/std_uuid.h"
#include "zarp/cloud/websocket_endpoint.h"

namespace ZarpCloud {

namespace {
// alive() and the ping switches work on this one object, so both flags belong to the process and
// not to a single Device.
CloudSocketKind deviceKind{"Device",
                           10,
                           false,
                           true,
                           "********************* Device.trying to connect **********************.ORVIK_CloudConnInfo."
                           "connecting ... (timeout:",
                           " sec)"};

} // namespace

bool Device::alive()
{
    return deviceKind.alive;
}
void Device::turnPingOn()
{
    deviceKind.pingFlag = true;
}
void Device::turnPingOff()
{
    deviceKind.pingFlag = false;
}

Device::Device(void* facade, const DeviceClientCallbacks& callbacks, const DeviceInfo& info, int32_t environment,
               uint32_t connTimeoutValue)
    : mFacade(facade),
      mCallbacks(callbacks),
      mSocket(deviceKind, mLock, this, &mCallbacks, facade, connTimeoutValue)
{
    mDeviceType = info.deviceType;
    // Building a std::string from a null pointer is undefined, so a field the host left null
    // becomes empty, or "none" for the version below.
    mIdentifier = info.identifier ? info.identifier : "";
    mSystemName = info.systemName ? info.systemName : "";
    mSystemVersion = info.systemVersion ? info.systemVersion : "";
    mOrvikVersion = info.orvikVersion ? info.orvikVersion : "none";
    setEnv(environment);
    mHubHost = hubHostName(environment);

    std::string typeName = deviceTypeName(mDeviceType);
    if (typeName == "unknown") {
        // The object is still built and its socket started; connectToWebSocket checks this flag
        // and returns -1.
        mUnsupportedType = true;
        cloudLog("Unsupported Device Type!", 4, "DeviceInfo");
    } else {
        std::string systemVersion = mSystemVersion.empty() ? "none" : mSystemVersion;
        cloudLog(std::string("libVer:") + orvikLibraryVersion() + ", systemVer:" + systemVersion
                     + ", deviceType:" + typeName,
                 4, "DeviceInfo");
        // App types report the version the host passed in, the others the library's own. Code 10,
        // for example, is an app type and code 31 is not.
        std::string mv = isAppDeviceTypeCode(mDeviceType) ? mOrvikVersion : orvikLibraryVersion();
        if (!buildDeviceInfoQuery(typeName, mSystemVersion, mv, mSystemName, mIdentifier, mDeviceInfoQuery)) {
            // A value with a line break would split the request line.
            mUnsupportedType = true;
            cloudLog("device information holds CR or LF: refused", 6, "Device::setDeviceInfo");
        } else {
            cloudLog(mDeviceInfoQuery, 4, "Device::setDeviceInfo");
        }
    }
    logDeviceInfo();

    // Started last, so that the handlers, which may run on other threads, find the key names and
    // the device information complete.
    mSocket.start(websocketHandlers(), "device-backoff");
}

// Sets up only the callbacks and key names. The socket is not started, which is why the destructor
// skips shutdown for such an object.
Device::Device(int32_t environment, const DeviceClientCallbacks& callbacks, void* userData)
    : mFacade(userData),
      mCallbacks(callbacks),
      mLightweight(true),
      mSocket(deviceKind, mLock, this, &mCallbacks, userData, 0)
{
    setEnv(environment);
}

Device::~Device()
{
    if (!mLightweight)
        shutdown();
}

void Device::setEnv(int32_t environment)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mEnvironment = environment;
    mKeySecret = pairingKeyName(PairingValue::kDeviceSecret, environment);
    mKeyDeviceId = pairingKeyName(PairingValue::kDeviceId, environment);
    mKeyAccountToken = pairingKeyName(PairingValue::kAccountToken, environment);
    // The secret's name stands for all three: an unknown environment has no key names, as
    // pairingKeyName shows for 3. It is logged and the object keeps its empty names.
    if (mKeySecret.empty())
        cloudLog("invalid env!", 4, "ZARP.Error");
}

// Takes over a secret and UUID the caller already has. Setting both secret fields makes the next
// connect use it, and the stored form is the same "secret&uuid" text that
// ProcessReplyToReadPairingData splits.
void Device::migrationStoreDeviceSecret(const std::string& secret, const std::string& uuid)
{
    if (!usable())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mDeviceSecret = secret;
    mStoredThreeWords = secret;
    mUuid = uuid;
    storeValue(mKeySecret, mDeviceSecret + "&" + mUuid, 2);
}

// Sets the current values only. Nothing reaches the host's store until storeDeviceID and
// storeAccountToken run, and deviceId() goes on returning the stored id.
void Device::setDeviceIdAndToken(const std::string& deviceId, const std::string& accountToken)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mDeviceId = deviceId;
    mAccountToken = accountToken;
}

std::string Device::threeWords() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // These are the words read back, migrated or registered. A secret just generated by the cloud
    // sits in mDeviceSecret and shows up here only after registration.
    return mStoredThreeWords;
}

void Device::setConnTimeoutValue(uint32_t seconds)
{
    mSocket.setConnTimeoutValue(seconds);
}

void Device::shutdown()
{
    mSocket.shutdown();
}

void Device::logDeviceInfo() const
{
    cloudLog("\n     1. deviceType:" + std::to_string(mDeviceType) + "::" + deviceTypeName(mDeviceType)
                 + "\n     2. veltraID (deviceID):" + mIdentifier + "\n     3. systemName:" + mSystemName
                 + "\n     4. systemVersion:" + mSystemVersion + "\n     5. orvikVersion:" + mOrvikVersion,
             4, "DeviceInfo");
}

void Device::ensureUUID()
{
    // An existing UUID is kept, because a stored secret belongs with the UUID it was stored with.
    if (mUuid.empty())
        mUuid = StdUUID().generate();
}

void Device::buildUUIDURL()
{
    // The base URL must have no query of its own: the ? is added here, and the secret and device
    // information follow with &.
    mUuidUrl = mDeviceWebsocketUrl + "?uuid=" + mUuid;
}

const char* Device::keepText(const std::string& text)
{
    // The host receives a bare pointer, so a copy is kept beyond the caller's temporary. Pointers
    // handed out earlier stay valid only as long as the container does not move its elements when
    // it grows.
    mKeptTexts.push_back(text);
    return mKeptTexts.back().c_str();
}

void Device::report(int32_t state, int32_t reason)
{
    mSocket.report(state, reason);
}

// ---- connect paths (host thread, back-off thread, handlers) ----

int Device::connectToWebSocket(const std::string& url)
{
    // Returns 0 when nothing needs connecting (not alive, or an account token is already held) and
    // -1 when the websocket is absent or the device is refused; otherwise the result of the
    // connect call.
    if (!alive())
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mSocket.hasWebsocket()) {
        cloudLog("no deviceWebWebsocket!!!!", 2, "Device::connect");
        return -1;
    }
    if (mUnsupportedType) {
        cloudLog("Unsupported Device Type!", 4, "Device::Connect");
        return -1;
    }
    mDeviceWebsocketUrl = url;
    // The current secret wins over the one read back. onFail clears both after a 401, so the next
    // attempt falls through to the plain URL below and pairs anew.
    std::string candidate = !mDeviceSecret.empty() ? mDeviceSecret : mStoredThreeWords;
    if (!candidate.empty()) {
        cloudLog(std::string("already have 3words: ") + hiddenSecret(), 4, "Device::connect");
        return connectWithBakedSecret(url, candidate);
    }
    if (!mStoredAccountToken.empty()) {
        cloudLog("AccountFound" + mUuidUrl, 2, "Device::connect");
        return 0;
    }
    ensureUUID();
    buildUUIDURL();
    int id = mSocket.connect(mUuidUrl + mDeviceInfoQuery);
    if (id < 0) {
        // A connection that cannot even start is a failed attempt.
        reattemptToConnect();
        return id;
    }
    consolePrint(percentLine(43) + " \n" + "     Connect device ...    \n" + percentLine(43) + " \n\n");
    sleepResuming(std::chrono::microseconds(100));
    return id;
}

int Device::connectWithBakedSecret(const std::string& url, const std::string& secret)
{
    if (!alive())
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mSocket.hasWebsocket()) {
        cloudLog("no deviceWebWebsocket!!!!", 2, "Device::connectWithBakedSecret");
        return -1;
    }
    mDeviceWebsocketUrl = url;
    // With a token the device is already paired, so the join is reported without opening a
    // connection. This is how a restart with all three stored values ends.
    if (!mStoredAccountToken.empty()) {
        cloudLog(std::string("we already have a token. AddedToAccount") + hiddenSecret(), 2,
                 "Device::connectWithBakedSecret");
        didJoinAccount();
        return 0;
    }
    // Uses mUuid as it stands: reading the store and migration both set it together with the
    // secret.
    buildUUIDURL();
    std::string encodedSecret;
    // Checked before the secret is taken over, so a refused one leaves mDeviceSecret and
    // mBakedSecret unchanged. No retry is started, since the same text would be refused again.
    if (!encodeQueryValue(secret, encodedSecret)) {
        cloudLog("device secret holds CR or LF: refused", 6, "Device::connectWithBakedSecret");
        return -1;
    }
    mDeviceSecret = secret;
    // From here on messageFactory ignores generated-secret messages, so the cloud cannot replace a
    // secret already in use.
    mBakedSecret = true;
    mDeviceSecretUrl = mUuidUrl + "&secret=" + encodedSecret + mDeviceInfoQuery;
    int id = mSocket.connect(mDeviceSecretUrl);
    if (id < 0) {
        reattemptToConnect();
        return id;
    }
    sleepResuming(std::chrono::microseconds(100));
    return id;
}

void Device::didJoinAccount()
{
    if (!alive())
        return;
    // Both callers hold mLock, so the host's callback runs under it. It may call back in on the
    // same thread, but must not wait for another thread that needs the lock.
    if (mCallbacks.didJoinAccount && mFacade)
        mCallbacks.didJoinAccount(mFacade);
}

void Device::returnThreeWords(const std::string& words)
{
    if (!alive())
        return;
    cloudLog(std::string("returnThreeWordsCallback: ") + (words.empty() ? "" : hiddenSecret()), 4,
             "Device::returnThreeWords");
    // An empty text is a valid report: onFail sends it to say that there are no words.
    if (mCallbacks.returnThreeWords && mFacade)
        mCallbacks.returnThreeWords(mFacade, keepText(words));
}

// ---- pairing data through the host ----

void Device::readValue(const std::string& key)
{
    // The answer comes in through ProcessReplyToReadPairingData. If the host gives it within this
    // call, the recursive lock lets it through.
    if (mCallbacks.readPairingDataCB && mFacade)
        mCallbacks.readPairingDataCB(mFacade, keepText(key), static_cast<uint32_t>(key.size()));
}

void Device::ReadPairingData1()
{
    if (!alive())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    cloudLog("", 4, "Device::ReadPairingData1");
    // First link of the chain: the reply to this key triggers the device id read, and that reply
    // triggers the token read.
    readValue(mKeySecret);
}

void Device::ReadPairingData2()
{
    if (!alive())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    cloudLog("keyData: " + mKeyDeviceId + ", keySize: " + std::to_string(mKeyDeviceId.size()), 4,
             "Device::ReadPairingData2");
    readValue(mKeyDeviceId);
}

void Device::ReadPairingData3()
{
    if (!alive())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    cloudLog("", 4, "Device::ReadPairingData3");
    readValue(mKeyAccountToken);
}

void Device::ProcessReplyToReadPairingData(const PairingDataRecord* reply, int32_t found, const std::string& url)
{
    if (!alive() || !reply || !reply->key)
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    std::string key(reply->key, reply->keyLength);
    // A reply counts as found only with both a non-zero flag and a data pointer. The key decides
    // which link of the chain it answers, and a key that matches none is ignored.
    bool have = found != 0 && reply->data != nullptr;
    std::string value = have ? std::string(reply->data, reply->dataLength) : std::string();
    if (key == mKeySecret) {
        if (have) {
            cloudLog("DATA1 FOUND", 4, "Device::ProcessReplyToReadPairingData1");
            std::string plain = scramblePairingData(value, 2);
            // The first & separates words and UUID: "red-green-blue&U" gives "red-green-blue" and
            // "U". Without one, the whole text serves as both.
            size_t amp = plain.find('&');
            std::string words = amp == std::string::npos ? plain : plain.substr(0, amp);
            mUuid = amp == std::string::npos ? plain : plain.substr(amp + 1);
            consolePrint(percentLine(43) + " \n" + "Three words ID:   " + hiddenSecret() + "\n" + percentLine(43)
                         + "\n");
            returnThreeWords(words);
            // Must be set before the next read, because a host that replies within the call may
            // get as far as connecting, which needs these words.
            mStoredThreeWords = words;
            ReadPairingData2();
        } else {
            cloudLog("DATA1 NOT FOUND", 4, "Device::ProcessReplyToReadPairingData1");
            mStoredThreeWords.clear();
            connectToWebSocket(url);
        }
    } else if (key == mKeyDeviceId) {
        if (have) {
            cloudLog("DATA2 FOUND", 4, "Device::ProcessReplyToReadPairingData2");
            mStoredDeviceId = scramblePairingData(value, 1);
            ReadPairingData3();
        } else {
            cloudLog("DATA2 NOT FOUND", 4, "Device::ProcessReplyToReadPairingData2");
            mStoredDeviceId.clear();
            connectToWebSocket(url);
        }
    } else if (key == mKeyAccountToken) {
        if (have) {
            cloudLog("DATA3 FOUND", 4, "Device::ProcessReplyToReadPairingData3");
            mStoredAccountToken = scramblePairingData(value, 1);
        } else {
            cloudLog("DATA3 NOT FOUND", 4, "Device::ProcessReplyToReadPairingData3");
            mStoredAccountToken.clear();
            mAccountToken.clear();
        }
        // Runs with or without a token. If words and token were both found, connectWithBakedSecret
        // reports the join at once; with words alone it connects using the secret.
        connectToWebSocket(url);
    }
}

// The kind must match the one used when the value is read back: 2 for the secret, 1 for the id and
// token. The limit applies to the scrambled text, and a value over it is skipped without telling
// the caller.
void Device::storeValue(const std::string& key, const std::string& value, int kind)
{
    if (!mCallbacks.storePairingDataCB || !mFacade)
        return;
    std::string scrambled = scramblePairingData(value, kind);
    if (scrambled.size() > kMaxStoredPairingValue) {
        // A cut value would be read back wrong after a restart.
        cloudLog("pairing value of " + std::to_string(scrambled.size()) + " bytes is longer than the store holds ("
                     + std::to_string(kMaxStoredPairingValue) + "): not stored",
                 6, "Device::storePairingData");
        return;
    }
    PairingDataRecord record;
    record.key = keepText(key);
    record.keyLength = static_cast<uint32_t>(key.size());
    record.data = keepText(scrambled);
    record.dataLength = static_cast<uint32_t>(scrambled.size());
    // The record is kept for the same reason as its texts: the host gets its address, not a copy.
    mKeptRecords.push_back(record);
    mCallbacks.storePairingDataCB(mFacade, &mKeptRecords.back());
}

void Device::storeDeviceSecret()
{
    if (!alive())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    cloudLog(std::string("secretAndUUID: ") + hiddenSecret() + "&" + mUuid, 2, "Device::storeDeviceSecret");
    storeValue(mKeySecret, mDeviceSecret + "&" + mUuid, 2);
}

void Device::storeDeviceID()
{
    if (!usable())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    storeValue(mKeyDeviceId, mDeviceId, 1);
}

void Device::storeAccountToken()
{
    if (!usable())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    storeValue(mKeyAccountToken, mAccountToken, 1);
}

void Device::removeStoredDeviceSecret()
{
    cloudLog("remove.QSC", 4, "Device::didFailToConnect");
    // Without a store callback no secret was ever handed to the host, so there is nothing to
    // remove. Only the secret's key goes; entries for the device id and token stay.
    if (!mCallbacks.storePairingDataCB || !mFacade)
        return;
    if (mCallbacks.updateConnLevelCallback)
        mCallbacks.updateConnLevelCallback(mFacade, 1);
    if (mCallbacks.removePairingDataCB)
        mCallbacks.removePairingDataCB(mFacade, keepText(mKeySecret), static_cast<uint32_t>(mKeySecret.size()));
}

// ---- messages ----

void Device::registerAccount()
{
    if (!alive())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    logDeviceInfo();
    try {
        nlohmann::json info = {{"identifier", mIdentifier},
                               {"model", "unknown"},
                               {"name", "unknown"},
                               {"systemName", mSystemName},
                               {"systemVersion", mSystemVersion}};
        // deviceInfo is sent as JSON text inside a string, not as a nested object. The token is
        // the one messageFactory took from register-to-account just before.
        nlohmann::json request = {{"action", "registertoaccount"},
                                  {"deviceInfo", compactJson(info)},
                                  {"deviceType", deviceTypeName(mDeviceType)},
                                  {"secret", mDeviceSecret},
                                  {"token", mAccountToken}};
        mSocket.send(compactJson(request));
    } catch (const std::exception& e) {
        cloudLog(std::string("Exception:  ") + e.what(), 1, "Device::registerAccount");
    }
}

void Device::messageFactory(const std::string& text)
{
    if (!alive())
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // With exceptions turned off, bad JSON gives a discarded value that is tested below instead of
    // a throw on the I/O thread.
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    std::string type;
    if (message.is_discarded() || !jsonString(message, "type", type)) {
        cloudLog("malformed msg dropped", 4, "Device::messageFactory");
        return;
    }
    // Once a secret is in use, a further generated-secret falls through to the last branch and is
    // only logged.
    if (type == "generated-secret" && !mBakedSecret) {
        std::string secret;
        if (!jsonString(message, "secret", secret)) {
            cloudLog("malformed generated-secret dropped", 4, "Device::messageFactory");
            return;
        }
        consolePrint(percentLine(43) + " \n" + " - Three words (CloudID):   " + hiddenSecret() + "\n"
                     + " Add these 3 words on " + mHubHost + "\n" + percentLine(43) + " \n\n");
        mBakedSecret = true;
        mDeviceSecret = secret;
        // Stored before the words are shown, so the user is not given words the host has not yet
        // been asked to keep.
        storeDeviceSecret();
        returnThreeWords(secret);
    } else if (type == "register-to-account") {
        std::string token, deviceId;
        if (!jsonString(message, "token", token) || !jsonString(message, "deviceId", deviceId)) {
            cloudLog("malformed register-to-account dropped", 4, "Device::messageFactory");
            return;
        }
        mAccountToken = token;
        mDeviceId = deviceId;
        registerAccount();
    } else if (type == "registered-to-account") {
        std::string token, deviceId, websocketUrl;
        if (!jsonString(message, "token", token) || !jsonString(message, "deviceId", deviceId)) {
            cloudLog("malformed registered-to-account dropped", 4, "Device::messageFactory");
            return;
        }
        // The URL is optional and only logged, so its absence does not drop the message, unlike a
        // missing token or deviceId.
        jsonString(message, "websocketUrl", websocketUrl);
        mDeviceId = deviceId;
        mAccountToken = token;
        cloudLog("registered-to-account.accountWebsocketUrl (from cloud): " + websocketUrl, 2,
                 "Device::messageFactory");
        storeDeviceID();
        storeAccountToken();
        // Pairing anew within one process: the new values replace what was
        // read back, so later account requests carry them.
        mStoredDeviceId = mDeviceId;
        mStoredAccountToken = mAccountToken;
        mStoredThreeWords = mDeviceSecret;
        closeDeviceWebsocket();
    } else if (type == "message") {
        cloudLog("message", 2, "Device::messageFactory");
    } else {
        cloudLog("Unrecognised msg type! or duplicate " + type, 2, "Device::messageFactory");
    }
}

void Device::closeDeviceWebsocket()
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mSocket.hasWebsocket()) {
        cloudLog("no deviceWebWebsocket  !!!!", 2, "Device::closeDeviceWebsocket");
        return;
    }
    // onClose does not reconnect after code 1000, so the device connection stays down once the
    // account takes over.
    mSocket.close(1000, "we-are-moving-to-account-ws");
    // Only empty fields are filled here. When pairing anew, messageFactory has to overwrite the
    // old values itself before this call.
    if (mStoredAccountToken.empty())
        mStoredAccountToken = mAccountToken;
    if (mStoredDeviceId.empty())
        mStoredDeviceId = mDeviceId;
    if (mStoredThreeWords.empty())
        mStoredThreeWords = mDeviceSecret;
    if (!mStoredAccountToken.empty())
        didJoinAccount();
}

void Device::closeDeviceWS()
{
    cloudLog("local-normal", 4, "Device::closeDeviceWS");
    mSocket.close(1000, "local-normal");
}

// ---- websocket events (I/O thread) ----

void Device::onMessage(const std::string& payload, const std::string& hash)
{
    if (mSocket.accepts(payload, hash, nullptr, "Unknown received msg type! msg: ", "Device::deviceDidReceiveMsg"))
        messageFactory(payload);
}

void Device::onOpen(const std::string& hash)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mSocket.hasWebsocket())
        return;
    cloudLog("fiveTuple:" + mSocket.fiveTuple() + ", hashValue:" + hash, 4, "\u25B7Device::didOpen");
    mSocket.opened(hash);
    if (mCallbacks.updateConnLevelCallback)
        mCallbacks.updateConnLevelCallback(mFacade, 1);
    mSocket.resetDelay();
    // After a 1001 close the host was told nothing and the pings were left on, so the reopened
    // connection neither starts pings nor reports a state.
    if (mGoingAway) {
        mGoingAway = false;
        cloudLog("GoingAway.{reconnected}", 4, "Device::didOpen");
        return;
    }
    mSocket.startPings();
    if (mCallbacks.cloudConnectionCallback && mCallbacks.storePairingDataCB) {
        cloudLog("cloudConnectionCallback.{connectedUnpaired}. use the three words to pair!", 4, "Device::didOpen");
        report(kConnectedUnpaired, kReasonNone);
    }
}

void Device::sendPingDeviceWebSocket(int32_t threadPingId)
{
    mSocket.pingTick(threadPingId);
}

void Device::goingAwayReconnect()
{
    // The URL is copied because the reconnect may run later, when the member has changed. The
    // callback also holds a bare this, so it must not run once the Device is gone.
    std::string url = mDeviceWebsocketUrl;
    mSocket.goingAwayReconnect([this, url] { connectToWebSocket(url); });
}

void Device::onClose(uint16_t code, const std::string& reason, const std::string& hash)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // A late close from a connection that has since been replaced must not start another
    // reconnect.
    if (!mSocket.current(hash, nullptr)) {
        cloudLog("ignore.msg.invalid.hashValue", 4, "Device::didClose");
        return;
    }
    cloudLog("c_num: " + std::to_string(code), 4, "Device::didClose");
    // 1001 reconnects quietly, 1000 ends without a report or retry, and 1006 and 1012 report an
    // unreachable cloud and retry. Another code, such as 1011, also retries but reports no reason.
    // Cases other than 1001 clear mGoingAway; left set, it would make the next onOpen skip
    // startPings after the pings were turned off.
    switch (code) {
    case 1001:
        mGoingAway = true;
        goingAwayReconnect();
        break;
    case 1006:
        mGoingAway = false;
        consolePrint(percentLine(43) + " \n" + "    Disconnected from Device ws! Abnormal Close " + reason + "\n"
                     + percentLine(43) + " \n\n");
        cloudLog("cloudConnectionCallback.{noConnection.unreachableCloud}.. call reattemptToConnect", 4,
                 "Device::didClose");
        turnPingOff();
        report(kNoConnection, kUnreachableCloud);
        reattemptToConnect();
        break;
    case 1000:
        mGoingAway = false;
        turnPingOff();
        if (reason == "local-normal")
            cloudLog("{disconnectedNormal}. we don't send this callback", 4, "Device::didClose");
        break;
    case 1012:
        cloudLog("cloudConnectionCallback.{1003.close.upon.pongTimeOutCloseCall}.cloudConnectionCallback.{"
                 "noConnection.unreachableCloud}",
                 4, "Device::didClose");
        mGoingAway = false;
        turnPingOff();
        report(kNoConnection, kUnreachableCloud);
        reattemptToConnect();
        break;
    default:
        turnPingOff();
        mGoingAway = false;
        cloudLog("cloudConnectionCallback.{UnknownCloseCode}: " + std::to_string(code), 4, "Device::didClose");
        report(kNoConnection, kReasonNone);
        reattemptToConnect();
        break;
    }
}

void Device::onFail(uint16_t state, uint32_t httpStatus)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // 401 means the secret was rejected. The state callback is not used here; the host learns of
    // it through the removal and the empty words sent at the end.
    if (httpStatus == 401) {
        cloudLog("c_num: " + std::to_string(state) + "invalid", 4, "Device::didFailToConnect");
        removeStoredDeviceSecret();
        // The rejected secret is dropped so the retry pairs anew, and the
        // retry waits its back-off step like any failed attempt.
        mDeviceSecret.clear();
        mStoredThreeWords.clear();
        // Lets messageFactory accept a new generated-secret. mUuid is kept, so the new pairing
        // uses the same UUID.
        mBakedSecret = false;
        reattemptToConnect();
    } else {
        cloudLog("cloudConnectionCallback.{failedToConnect}.code:" + std::to_string(state)
                     + ", cloudConnectionCallback.{noConnection.unreachableCloud}.. call reattemptToConnect",
                 4, "Device::didFailToConnect");
        report(kNoConnection, kUnreachableCloud);
        reattemptToConnect();
    }
    if (mStoredThreeWords.empty()) {
        cloudLog("returnThreeWords:empty str for NO-3WORDS-FOUND", 4, "Device::didFailToConnect");
        returnThreeWords("");
    }
}

void Device::onPongTimeout(const std::string&)
{
    // No state changes and no retry starts here; both are left to onClose and onFail.
    mSocket.logPongTimeout();
    mSocket.closeAfterPongTimeout();
}

// ---- back-off ----

void Device::reattemptToConnect()
{
    // The callers hold mLock, so this must not wait out the back-off itself, or other methods that
    // need the lock would stall.
    mSocket.reattempt();
}

// ---- what the facade reads ----

std::string Device::deviceId() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mStoredDeviceId;
}

std::string Device::storedAccountToken() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mStoredAccountToken;
}

std::string Device::deviceInfoQuery() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // Empty when the device type is unknown, because the constructor then builds no query.
    return mDeviceInfoQuery;
}

void Device::clearStoredAccountToken()
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // Lets connectToWebSocket open a connection again with the secret. mAccountToken and the
    // host's stored copy are untouched, and closeDeviceWebsocket fills this field from
    // mAccountToken again.
    mStoredAccountToken.clear();
}

std::string Device::uuid() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // Empty until a stored secret is read, one is migrated or a first plain connect generates a
    // UUID.
    return mUuid;
}

} // namespace ZarpCloud
