/*
 * Routes traffic between the host and the three connection objects: host calls go down to them,
 * and their events come back through a table of static entries that take the facade as an opaque
 * pointer. Process-wide flags tell whether a facade exists and which role is active, and most
 * paths test the first before they touch the object. The stored connection level decides where
 * connect() resumes. Moving from device to account to show, the entries copy identity, token and
 * address from one connection to the next before the next one is opened.
 */
#include "zarp/cloud/orvik_device_client.h"

#include <curl/curl.h>

#include "zarp/cloud/account.h"
#include "zarp/cloud/cloud_log.h"
#include "zarp/cloud/device.h"
#include "zarp/cloud/show.h"
#include "zarp/transport/run_flags.h"

namespace ZarpCloud {

namespace {
// Static because the callback entries must test it before they cast and use their facade pointer.
// It tells that a facade exists, not which one, so the code counts on one facade at a time.
std::atomic<bool> facadeAlive{false};
std::atomic<bool> zarpLiveFlag{false};
std::atomic<bool> fileUploaderFlag{false};
std::once_flag curlInit;

// clang-format off
struct EnvironmentEndpoints {
    const char* banner;
    const char* device;
    const char* account;
    const char* show;
};
// Indexed directly by the environment number, so the order of the rows matters; a further row
// would also need the upper bound in environmentUrls raised.
const EnvironmentEndpoints kEnvironments[] = {
    {"          Running on PROD! \n",
     "wss://device.orvikcloud.com/", "wss://account.orvikcloud.com/", "wss://show.orvikcloud.com/"},
    {"            Running on QA!  \n",
     "wss://device.qa.orvikcloud.com:443/qa", "wss://account.qa.orvikcloud.com:443/qa",
     "wss://show.qa.orvikcloud.com:443/qa"},
    {"            Running on DEV!  \n",
     "wss://device.dev.orvikcloud.com:443/dev", "wss://account.dev.orvikcloud.com:443/dev",
     "wss://show.dev.orvikcloud.com:443/dev"},
};
// clang-format on
} // namespace

bool OrvikDeviceClient::alive()
{
    // The acquire load pairs with the release stores in the constructor and the destructor.
    return facadeAlive.load(std::memory_order_acquire);
}
bool OrvikDeviceClient::isZARPLive()
{
    return zarpLiveFlag;
}
bool OrvikDeviceClient::isFileUploader()
{
    return fileUploaderFlag;
}
void OrvikDeviceClient::setIsZARPLive(bool live)
{
    zarpLiveFlag = live;
}

// For a number outside 0 to 2 the three strings stay as they were. The constructor also relies on
// the result as the bounds check for its own banner look-up.
bool OrvikDeviceClient::environmentUrls(int32_t environment, std::string& device, std::string& account,
                                        std::string& show)
{
    if (environment < 0 || environment > 2)
        return false;
    device = kEnvironments[environment].device;
    account = kEnvironments[environment].account;
    show = kEnvironments[environment].show;
    return true;
}

const char* OrvikDeviceClient::connLevelName(int32_t level)
{
    switch (level) {
    case 4:
        return "ConnLevel.NONE";
    case 1:
        return "ConnLevel.DEVICE";
    case 2:
        return "ConnLevel.ACCOUNT";
    case 3:
        return "ConnLevel.SHOW";
    default:
        return "none";
    }
}

// The endpoints and the callback table are filled in before the connection objects are built,
// since each of those is handed the table and may only report through it. When connectType is not
// 0 the constructor returns before building them, which is why later methods test the three
// pointers even while the facade is alive.
OrvikDeviceClient::OrvikDeviceClient(int32_t environment, const DeviceInfo& info, uint32_t connTimeout,
                                     int32_t connectType, int32_t localTxMode)
{
    // libcurl's global setup has to precede other use of the library and is needed once per
    // process, so a second facade skips it.
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    facadeAlive.store(true, std::memory_order_release);
    mConnectType = connectType;
    mLocalTxMode = localTxMode;
    mEnvironment = environment;
    mConnTimeout = connTimeout;
    mDeviceType = info.deviceType;
    if (environmentUrls(environment, mDeviceUrl, mAccountUrl, mShowUrl)) {
        consolePrint(percentLine(43) + " \n" + kEnvironments[environment].banner + percentLine(43) + " \n\n");
    } else {
        cloudLog("Invalid env!", 4, "OrvikDeviceClient");
    }

    mCallbacks.reattemptToConnect = &reattemptToConnectEntry;
    mCallbacks.didJoinAccount = &didJoinAccountEntry;
    mCallbacks.removedFromAccoutWS = &removedFromAccoutWSEntry;
    mCallbacks.placeholderCallback = &placeholderEntry;
    mCallbacks.updateConnLevelCallback = &updateConnLevelEntry;
    mCallbacks.cloudConnectionCallback = &cloudConnectionEntry;
    mCallbacks.returnAccountIDAndNickname = &returnAccountIDAndNicknameEntry;
    mCallbacks.uploadReady = &uploadReadyEntry;
    mCallbacks.uploadComplete = &uploadCompleteEntry;
    mCallbacks.fileUploadComplete = &fileUploadCompleteEntry;
    mCallbacks.listOfMissingChunks = &listOfMissingChunksEntry;
    mCallbacks.returnThreeWords = &returnThreeWordsEntry;
    mCallbacks.storePairingDataCB = &storePairingDataEntry;
    mCallbacks.removePairingDataCB = &removePairingDataEntry;
    mCallbacks.readPairingDataCB = &readPairingDataEntry;
    mCallbacks.didLinkToShow = &didLinkToShowEntry;
    mCallbacks.readyToFireZARP = &readyToFireZARPEntry;
    mCallbacks.removedFromShow = &removedFromShowEntry;
    mCallbacks.serviceInfoCallback = &serviceInfoEntry;
    mCallbacks.encoderInfoCallback = &encoderInfoEntry;
    mCallbacks.zarpPreferredEncoderSettingsCallback = &zarpPreferredEncoderSettingsEntry;
    mCallbacks.zarpShowInfoCallback = &zarpShowInfoEntry;
    mCallbacks.zarpShowPrivateMessageCallback = &zarpShowPrivateMessageEntry;

    if (connectType != 0) {
        cloudLog("No cloud connection!", 4, "OrvikDeviceClient::OrvikDeviceClient");
        return;
    }
    mDevice = std::make_unique<Device>(this, mCallbacks, info, environment, connTimeout);
    mAccount = std::make_unique<Account>(this, mCallbacks, environment, connTimeout);
    mShow = std::make_unique<Show>(this, mCallbacks, environment, connTimeout);
}

OrvikDeviceClient::~OrvikDeviceClient()
{
    // Cleared first, so that entries arriving from now on return at their alive() test while the
    // shutdown calls below end what is already running.
    facadeAlive.store(false, std::memory_order_release);
    // Every connection object stops its events, back-off and pings before
    // any of them is deleted, so no thread reaches a deleted one, and no
    // delegate is called once this destructor has returned.
    if (mAccount)
        mAccount->shutdown();
    if (mDevice)
        mDevice->shutdown();
    if (mShow)
        mShow->shutdown();
    cloudLog("", 2, "OrvikDeviceClient::~OrvikDeviceClient");
    mShow.reset();
    mAccount.reset();
    mDevice.reset();
}

// As in the next two getters, the member is read only while the facade flag is set; otherwise the
// answer is 255, the same value uploadChunk gives when it cannot transfer.
int32_t OrvikDeviceClient::getDeviceType() const
{
    return alive() ? mDeviceType : 255;
}
int32_t OrvikDeviceClient::getConnectType() const
{
    return alive() ? mConnectType : 255;
}
int32_t OrvikDeviceClient::getLocalTxMode() const
{
    return alive() ? mLocalTxMode : 255;
}

// Answers 4, the level a new facade starts with, once the facade is gone. Each call writes a log
// line, including the one updateConnLevelEntry makes to learn the old level.
int32_t OrvikDeviceClient::getWebsoketConnLevel() const
{
    int32_t level = alive() ? mConnLevel.load() : 4;
    cloudLog(std::string("connLevel: ") + connLevelName(level), 2, "OrvikDeviceClient::getWebsoketConnLevel");
    return level;
}

// Resumes from the recorded level, both for the host and for reattemptToConnectEntry. Level 2
// joins the account again with values taken from the device, level 3 only logs, and any other
// level, such as the initial 4, starts from the pairing data, which the host delivers through
// replyToReadPairingDataRequest.
void OrvikDeviceClient::connect()
{
    if (!alive())
        return;
    const char* tag = "OrvikDeviceClient::connect";
    cloudLog("", 4, tag);
    int32_t level = mConnLevel;
    if (level == 2) {
        cloudLog("ACCOUNT_WS\u2600\uFE0F\u2600\uFE0FdidJoinAccount**********.Connect to Account WS!", 4, tag);
        didJoinAccountEntry(this);
    } else if (level == 3) {
        cloudLog("SHOW_WS\u2600\uFE0F\u2600\uFE0F!", 4, tag);
    } else {
        cloudLog("DEVICE_WS!", 4, tag);
        if (mDevice)
            mDevice->ReadPairingData1();
    }
}

// Closes in the reverse of the order in which the connections are reached. The stored level is not
// changed here; only updateConnLevelEntry writes it, so it moves when a connection reports a
// change.
void OrvikDeviceClient::closeAllWebsockets()
{
    if (!alive())
        return;
    if (mShow)
        mShow->closeShowWS();
    if (mAccount)
        mAccount->closeAccountWS("local-normal");
    if (mDevice)
        mDevice->closeDeviceWS();
}

// The pointer is borrowed and never deleted here. Unlike setZARPShowDelegate, this does not wait
// for a call in progress, so the replaced delegate has to outlive any call still running on it.
// All three delegate setters overwrite the same two role flags, so the last call decides the role.
void OrvikDeviceClient::setCloudConnDelegate(DeviceClientCloudConnDelegate* delegate, bool live, bool uploader)
{
    if (!alive())
        return;
    mCloudConnDelegate = delegate;
    zarpLiveFlag = live;
    fileUploaderFlag = uploader;
}

void OrvikDeviceClient::setFileUploaderDelegate(DeviceClientFileUploaderDelegate* delegate, bool live, bool uploader)
{
    if (!alive())
        return;
    zarpLiveFlag = live;
    fileUploaderFlag = uploader;
    mFileUploaderDelegate = delegate;
}

void OrvikDeviceClient::setZARPShowDelegate(DeviceClientZARPShowDelegate* delegate, bool live, bool uploader)
{
    if (!alive())
        return;
    // Waits until readyToFireZARPEntry and removedFromShowEntry have let go of their shared locks.
    // A call made from inside the show delegate would wait for a lock its own thread holds.
    std::unique_lock<std::shared_mutex> lock(mZarpShowDelegateLock);
    zarpLiveFlag = live;
    fileUploaderFlag = uploader;
    mZarpShowDelegate = delegate;
}

std::string OrvikDeviceClient::threeWords()
{
    std::lock_guard<std::mutex> lock(mThreeWordsLock);
    return mThreeWords;
}

// Second half of the pairing read that connect() starts. The device endpoint is fetched at this
// moment, so one replaced through setNewWebsocketUrls before the reply is the one used.
void OrvikDeviceClient::replyToReadPairingDataRequest(const PairingDataRecord* reply, int32_t found)
{
    if (!alive() || !mDevice)
        return;
    cloudLog("found: " + std::to_string(found), 2, "OrvikDeviceClient::replyToReadPairingDataRequest");
    mDevice->ProcessReplyToReadPairingData(reply, found, deviceWebsocketUrl());
}

// Takes the same path as a removal requested by a connection, so both reach the delegate in the
// same way.
void OrvikDeviceClient::removePairingDataCB(const char* key, uint32_t keyLength)
{
    removePairingDataEntry(this, key, keyLength);
}

void OrvikDeviceClient::sendRequestNewS3URLForFileUpload(const char* fileId, const char* fileName,
                                                         const char* extension, uint64_t offset, uint64_t partSize,
                                                         const char* creationTime)
{
    if (alive() && mAccount)
        mAccount->sendRequestNewS3URLForFileUpload(fileId, fileName, extension, offset, partSize, creationTime);
}

int32_t OrvikDeviceClient::uploadChunk(const char* fileId, const uint8_t* data, uint64_t offset, uint64_t size)
{
    if (!alive() || !mAccount)
        return 255;
    return mAccount->uploadChunk(fileId, data, offset, size);
}

void OrvikDeviceClient::abortUploads()
{
    if (mAccount)
        mAccount->abortUploads();
}

void OrvikDeviceClient::fileComplete(const char* fileId, uint64_t fileSize)
{
    if (alive() && mAccount && fileId)
        mAccount->fileComplete(fileId, fileSize);
}

// ---- callback table entries ----

void OrvikDeviceClient::reattemptToConnectEntry(void* facade)
{
    if (!alive())
        return;
    cloudLog("", 4, "OrvikDeviceClient::reattemptToConnect.connect");
    self(facade)->connect();
}

void OrvikDeviceClient::didJoinAccountEntry(void* facade)
{
    if (!alive())
        return;
    OrvikDeviceClient* client = self(facade);
    if (!client->mAccount || !client->mDevice)
        return;
    // These values must be in place before connectToAccount. They are copied on every join, so a
    // rejoin at level 2 picks up a token that has changed since the last one. The show gets its
    // device id here too, because didLinkToShowEntry does not pass it.
    client->mAccount->setDeviceId(client->mDevice->deviceId());
    client->mAccount->setAccountToken(client->mDevice->storedAccountToken());
    client->mAccount->setDeviceInfoQuery(client->mDevice->deviceInfoQuery());
    if (client->mShow)
        client->mShow->setDeviceId(client->mDevice->deviceId());
    cloudLog("TryToJoinAccountWS", 2, "OrvikDeviceClient::didJoinAccount");
    client->mAccount->connectToAccount(client->accountWebsocketUrl());
}

void OrvikDeviceClient::removedFromAccoutWSEntry(void* facade)
{
    if (!alive())
        return;
    OrvikDeviceClient* client = self(facade);
    cloudLog("connectToDeviceWS", 2, "OrvikDeviceClient::removedFromAccoutWS");
    if (client->mDevice) {
        // The token goes before the device connection is opened again; otherwise a later join
        // could copy the old one back into the account.
        client->mDevice->clearStoredAccountToken();
        client->mDevice->connectToWebSocket(client->deviceWebsocketUrl());
    }
}

void OrvikDeviceClient::placeholderEntry(void*, uintptr_t) { }

// Turns a requested code into the level to store: 1 and 2 are taken as they are, 3 is accepted
// unless the old level is 1, and everything else becomes 4. From level 2 a request of 3 gives 3,
// while from level 1 it leaves 1, so a client back on the device connection is not moved to the
// show by a late report.
void OrvikDeviceClient::updateConnLevelEntry(void* facade, int32_t requested)
{
    if (!alive())
        return;
    OrvikDeviceClient* client = self(facade);
    int32_t old = client->getWebsoketConnLevel();
    int32_t level;
    if (requested == 1 || requested == 2) {
        level = requested;
    } else if (requested == 3) {
        if (old == 1) {
            cloudLog("\u2600\uFE0F\u2600\uFE0F\u2600\uFE0FSTAY ON DEVICE WS", 2, "OrvikDeviceClient::updateConnLevel");
            level = 1;
        } else {
            level = 3;
        }
    } else {
        // Request 10 opens the show link and then still stores 4. The show level has to come from
        // a later request 3, which is accepted because the old level is then 4 and not 1.
        if (requested == 10)
            didLinkToShowEntry(facade);
        level = 4;
    }
    if (alive())
        client->mConnLevel = level;
    cloudLog(std::string("\u2600\uFE0F\u2600\uFE0F\u2600\uFE0FnewConnLevel: ") + connLevelName(level)
                 + ", oldConnLeve: " + connLevelName(old),
             2, "OrvikDeviceClient::updateConnLevel");
}

void OrvikDeviceClient::cloudConnectionEntry(void* facade, int32_t state, int32_t reason)
{
    if (!alive())
        return;
    // The pointer is loaded once, so the null test and the call use the same delegate even if it
    // is replaced in between. With no delegate the event is dropped, not queued; the other
    // forwarding entries work the same way.
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->cloudConnectionCallback(state, reason);
}

void OrvikDeviceClient::returnAccountIDAndNicknameEntry(void* facade, const char* userId, const char* accountName,
                                                        const char* deviceName, int32_t fwStatus)
{
    if (!alive())
        return;
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->returnAccountIDAndNickname(userId, accountName, deviceName, fwStatus);
}

void OrvikDeviceClient::uploadReadyEntry(void* facade, const char* fileId, uint64_t offset, uint64_t size)
{
    if (!alive())
        return;
    if (auto* delegate = self(facade)->mFileUploaderDelegate.load())
        delegate->uploadReady(fileId, offset, size);
}

void OrvikDeviceClient::uploadCompleteEntry(void* facade, const char* fileId, uint64_t offset, uint64_t size)
{
    if (!alive())
        return;
    if (auto* delegate = self(facade)->mFileUploaderDelegate.load())
        delegate->uploadComplete(fileId, offset, size);
}

void OrvikDeviceClient::fileUploadCompleteEntry(void* facade, const char* fileId, uint8_t done, uint64_t remaining,
                                                uint32_t error)
{
    if (!alive())
        return;
    // Any nonzero done value reaches the delegate as exactly 1.
    if (auto* delegate = self(facade)->mFileUploaderDelegate.load())
        delegate->fileUploadComplete(fileId, done ? 1 : 0, remaining, error);
}

// Ownership of the array and its elements passes to the delegate, and nothing is freed after that
// call. Without a facade or delegate the entry frees them itself, elements before the array that
// holds their pointers, so the caller must have used new for each element and new[] for the array.
void OrvikDeviceClient::listOfMissingChunksEntry(void* facade, const char* fileId, C2CMissingPart** list,
                                                 uint32_t count)
{
    auto* delegate = alive() ? self(facade)->mFileUploaderDelegate.load() : nullptr;
    if (delegate) {
        delegate->listOfMissingChunks(fileId, list, count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        delete list[i];
    delete[] list;
}

void OrvikDeviceClient::returnThreeWordsEntry(void* facade, const char* words)
{
    if (!alive())
        return;
    OrvikDeviceClient* client = self(facade);
    auto* delegate = client->mCloudConnDelegate.load();
    // Without a delegate the words are not stored either, and threeWords() keeps its earlier
    // value.
    if (!delegate)
        return;
    {
        // Stored before the delegate is told, so threeWords() already gives the new value inside
        // that call. The lock ends with this block, because the delegate calling threeWords()
        // would otherwise block on it. Null is stored as an empty string but passed on as null.
        std::lock_guard<std::mutex> lock(client->mThreeWordsLock);
        client->mThreeWords = words ? words : "";
    }
    delegate->returnThreeWords(words);
}

void OrvikDeviceClient::storePairingDataEntry(void* facade, const PairingDataRecord* record)
{
    if (!alive())
        return;
    cloudLog("", 2, "OrvikDeviceClient::storePairingDataCB");
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->storePairingData(record);
}

void OrvikDeviceClient::removePairingDataEntry(void* facade, const char* key, uint32_t keyLength)
{
    if (!alive())
        return;
    cloudLog("", 2, "OrvikDeviceClient::removePairingDataCB");
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->removePairingData(key, keyLength);
}

// Returns no data: the host answers separately through replyToReadPairingDataRequest.
void OrvikDeviceClient::readPairingDataEntry(void* facade, const char* key, uint32_t keyLength)
{
    if (!alive())
        return;
    cloudLog("", 2, "OrvikDeviceClient::readPairingDataCB");
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->readPairingDataRequest(key, keyLength);
}

void OrvikDeviceClient::didLinkToShowEntry(void* facade)
{
    if (!alive())
        return;
    OrvikDeviceClient* client = self(facade);
    if (!client->mDevice || !client->mAccount || !client->mShow)
        return;
    cloudLog("", 4, "OrvikDeviceClient::didLinkToShow");
    // The address the account holds takes precedence and gets a slash appended; the configured
    // endpoint is the fallback and is used exactly as stored.
    std::string linked = client->mAccount->showWebsocketUrl();
    std::string url = linked.empty() ? client->showWebsocketUrl() : linked + "/";
    // A new link replaces the show connection that is open.
    if (client->mShow->isConnected())
        client->mShow->closeShowWS();
    client->mShow->connectToShowWebSocket(url, client->mAccount->showToken(), client->mAccount->zarpID(),
                                          client->mDevice->deviceInfoQuery());
}

void OrvikDeviceClient::readyToFireZARPEntry(void* facade, const char* serverIPv4, int32_t zarpID, const char* key,
                                             const char* statsLevel, int32_t interval, int32_t latency,
                                             uint8_t settingsUpdateOnly, int32_t frameRate, uint8_t receivingEnabled,
                                             uint8_t triggerDidStart)
{
    const char* tag = "OrvikDeviceClient::readyToFireZARP";
    // A local stream takes precedence over the cloud, so this test comes before the facade is
    // looked at.
    if (zarp::zarpLocalTx || zarp::debugZarpLocalRx) {
        cloudLog("direct-view local ZARP stream runs: no cloud start", 2, tag);
        return;
    }
    if (!alive())
        return;
    OrvikDeviceClient* client = self(facade);
    cloudLog(std::string("isZARPLive: ") + (isZARPLive() ? "1" : "0")
                 + " , isFileUploader: " + (isFileUploader() ? "1" : "0"),
             2, tag);
    if (isZARPLive()) {
        // The empty string for a null address serves the log only; the delegate receives the
        // original pointer.
        cloudLog(std::string("settingsUpdateOnly: ") + (settingsUpdateOnly ? "true" : "false")
                     + ", receivingEnabled: " + (receivingEnabled ? "true" : "false")
                     + ", ipv4: " + (serverIPv4 ? serverIPv4 : "") + ", zarpID: " + std::to_string(zarpID),
                 2, tag);
        // Held across the delegate call, so setZARPShowDelegate cannot return, and the host cannot
        // delete the old delegate, while that call runs.
        std::shared_lock<std::shared_mutex> inUse(client->mZarpShowDelegateLock);
        if (auto* delegate = client->mZarpShowDelegate.load()) {
            // Copied so that mThreeWordsLock is free again during the delegate call. The pointer
            // handed over belongs to this local string, so the delegate must copy the words if it
            // needs them after returning.
            std::string words;
            {
                std::lock_guard<std::mutex> lock(client->mThreeWordsLock);
                words = client->mThreeWords;
            }
            delegate->didConnectToShow(client->mDeviceType, serverIPv4, zarpID, key, statsLevel, interval, latency,
                                       settingsUpdateOnly, frameRate, receivingEnabled, triggerDidStart, words.c_str());
        }
    } else if (isFileUploader()) {
        cloudLog(std::to_string(zarpID) + "FileUploader can't start.", 2, tag);
    }
}

void OrvikDeviceClient::removedFromShowEntry(void* facade)
{
    if (!alive())
        return;
    const char* tag = "OrvikDeviceClient::removedFromShow";
    if (!facade) {
        cloudLog("pointerToThis is nullptr", 1, tag);
        return;
    }
    // Same protection as in readyToFireZARPEntry: the delegate stays valid through the call at the
    // end.
    std::shared_lock<std::shared_mutex> inUse(self(facade)->mZarpShowDelegateLock);
    auto* delegate = self(facade)->mZarpShowDelegate.load();
    if (!delegate) {
        cloudLog("zarpShowDelegate is nullptr", 1, tag);
        return;
    }
    if (!isZARPLive()) {
        cloudLog("isZARPLive.FALSE", 2, tag);
        return;
    }
    delegate->didDisConnectFromShow("", 0);
}

void OrvikDeviceClient::serviceInfoEntry(void* facade, const void* info)
{
    if (!alive())
        return;
    const auto* record = static_cast<const ORVIK_service_info*>(info);
    // Both roles are switched off before the delegate hears of it, so it already sees them false,
    // and a later readyToFireZARPEntry starts nothing until a setter turns the live flag on again.
    // A null record is passed on without touching the flags.
    if (record && record->serviceType == kServiceNone) {
        zarpLiveFlag = false;
        fileUploaderFlag = false;
    }
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->serviceInfo(info);
}

void OrvikDeviceClient::encoderInfoEntry(void* facade, const void* profile, uint8_t found)
{
    if (!alive())
        return;
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->encoderInfo(profile, found);
}

void OrvikDeviceClient::zarpPreferredEncoderSettingsEntry(void* facade, const void* settings, uint8_t found)
{
    if (!alive())
        return;
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->zarpPreferredEncoderSettings(settings, found);
}

void OrvikDeviceClient::zarpShowInfoEntry(void* facade, const void* showInfo)
{
    auto* info = static_cast<ShowInfoClass*>(const_cast<void*>(showInfo));
    // Exactly one side ends up with the object: the delegate when there is one, otherwise
    // releaseShowInfo below. Dropping the event without that release would leak it.
    auto* delegate = alive() ? self(facade)->mCloudConnDelegate.load() : nullptr;
    if (delegate) {
        delegate->zarpShowInfo(showInfo); // the receiver owns it from here
        return;
    }
    releaseShowInfo(info);
}

void OrvikDeviceClient::zarpShowPrivateMessageEntry(void* facade, uintptr_t a, uintptr_t b)
{
    if (!alive())
        return;
    if (auto* delegate = self(facade)->mCloudConnDelegate.load())
        delegate->zarpShowPrivateMessage(a, b);
}

// ---- the rest of the host's calls ----

std::string OrvikDeviceClient::deviceWebsocketUrl() const
{
    // Hands out a copy made under the lock, so the caller's string is unaffected when
    // setNewWebsocketUrls replaces the member.
    std::lock_guard<std::mutex> lock(mUrlLock);
    return mDeviceUrl;
}

std::string OrvikDeviceClient::accountWebsocketUrl() const
{
    std::lock_guard<std::mutex> lock(mUrlLock);
    return mAccountUrl;
}

std::string OrvikDeviceClient::showWebsocketUrl() const
{
    std::lock_guard<std::mutex> lock(mUrlLock);
    return mShowUrl;
}

void OrvikDeviceClient::postStats(LinkStatsReport* report)
{
    // Ownership is taken before any test, so the report is freed on the paths that do not send it.
    // It must therefore come from plain new; a null report is passed on as an empty pointer.
    std::unique_ptr<LinkStatsReport> owned(report);
    if (alive() && mShow)
        mShow->sendPostStats(std::move(owned));
}

void OrvikDeviceClient::updateConnTimeoutValue(uint32_t seconds)
{
    if (!alive())
        return;
    mConnTimeout = seconds;
    if (mDevice)
        mDevice->setConnTimeoutValue(seconds);
    if (mAccount)
        mAccount->setConnTimeoutValue(seconds);
    if (mShow)
        mShow->setConnTimeoutValue(seconds);
}

// A null among the three refuses the whole set, so the endpoints never end up partly replaced. The
// level alone is not enough to tell that nothing is open: request 10 stores 4 although it has just
// started a show link, which is why the show is asked as well.
bool OrvikDeviceClient::setNewWebsocketUrls(const char* device, const char* account, const char* show)
{
    if (!alive() || !device || !account || !show)
        return false;
    const char* tag = "OrvikDeviceClient::setNewWebsocketUrls";
    // Only before anything connects: a connection that runs keeps the
    // endpoint it was opened with, and its reconnects follow it.
    if (mConnLevel != 4 || (mShow && mShow->isConnected())) {
        cloudLog("a connection is open: endpoints kept", 4, tag);
        return false;
    }
    std::lock_guard<std::mutex> lock(mUrlLock);
    mDeviceUrl = device;
    mAccountUrl = account;
    mShowUrl = show;
    cloudLog("endpoints replaced", 2, tag);
    return true;
}

void OrvikDeviceClient::debugGoingAwayClose(int32_t kind)
{
    if (!alive())
        return;
    // 1001 is the standard WebSocket close code for an endpoint going away. Kinds other than 2 and
    // 3 do nothing.
    if (kind == 2 && mAccount)
        mAccount->closeAccountWS(1001, "Debug_GoingAway_Close");
    else if (kind == 3 && mShow)
        mShow->closeShowWS(1001, "Debug_GoingAway_Close");
}

DeviceClientZARPShowDelegate::~DeviceClientZARPShowDelegate()
{
    cloudLog("", 2, "DeviceClientZARPShowDelegate::::~DeviceClientZARPShowDelegate");
}

} // namespace ZarpCloud
