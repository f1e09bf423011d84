/*
 * Owns the connection to the Orvik cloud: opens it, turns the library's callbacks into observer
 * calls and stored state, and tears it down or restarts it. A connection begins with
 * completeConnectToOrvikCloud(), which makes the library handle and registers this object as the
 * callbacks' user pointer; the static callbacks cast it back. The handle is shared between threads
 * through withHandle(), which counts its users, and releaseHandle(), which waits for them. Service
 * information, whether sent by the cloud or made up for a direct mode, goes through
 * configureService(). The ZARP part is stopped before the handle is released.
 */
#include "orvik/orvik_client_core.h"

#include <cstring>

#include "stream_url/stream_url_redaction.h"
#include "util/log.h"
#include "util/printable_text.h"
#include "util/name_table.h"
#include "zarp/flat/zarp_flat.h"

namespace {

// A text of at most `length` bytes that may end early at a NUL; null: empty.
std::string textOf(const char* text, size_t length)
{
    // strnlen stops at the length, so the bytes need no closing NUL: "ab\0cd" with length 5 gives
    // "ab", and "abcd" with length 3 gives "abc".
    return text ? std::string(text, strnlen(text, length)) : std::string();
}

} // namespace

const char* OrvikClientCore::connectionStateName(uint32_t state)
{
    static const NamedValue<uint32_t> kNames[] = {
        {NoConnection, "NoConnection"},
        {Connecting, "Connecting"},
        {ConnectedUnpaired, "ConnectedUnpaired"},
        {ConnectedPaired, "ConnectedPaired"},
    };
    return nameOf(kNames, state, "<unknown>");
}

const char* OrvikClientCore::noConnectionReasonName(int32_t reason)
{
    static const NamedValue<int32_t> kNames[] = {
        {UnreachableCloud, "UnreachableCloud"},
        {FailedAuth, "FailedAuth"},
        {Timeout, "Timeout"},
    };
    return nameOf(kNames, reason, "unknown");
}

const char* OrvikClientCore::serviceTypeName(uint32_t type)
{
    static const NamedValue<uint32_t> kNames[] = {
        {ServiceZarpLive, "ZARPLive"}, {ServiceC2C, "C2C"},   {ServiceRtmp, "RTMP"},
        {ServiceSrt, "SRT"},           {ServiceNone, "none"},
    };
    return nameOf(kNames, type, "<unknown>");
}

OrvikClientCore::OrvikClientCore(Dispatcher* mainDispatcher)
    : mRestartHook(this, &OrvikClientCore::onRestartHook, mainDispatcher),
      mRestartRequest(this, &OrvikClientCore::onRestartRequest, mainDispatcher)
{
    // Set once: a completion without a connect() first (the co-processor's
    // device information) finds them too.
    mCallbacks = ORVIK_cloud_conn_callbacks{};
    mCallbacks.cloudConnectionCallback = &OrvikClientCore::cloudConnectionCallback;
    mCallbacks.returnThreeWordsCallback = &OrvikClientCore::returnThreeWordsCallback;
    mCallbacks.returnAccountIDAndNicknameCB = &OrvikClientCore::returnAccountIDAndNicknameCB;
    mCallbacks.storePairingDataCallback = &OrvikClientCore::storePairingDataCallback;
    mCallbacks.removePairingDataCallback = &OrvikClientCore::removePairingDataCallback;
    mCallbacks.readPairingDataRequestCallback = &OrvikClientCore::readPairingDataRequestCallback;
    mCallbacks.serviceInfoCallback = &OrvikClientCore::serviceInfoCallback;
    mCallbacks.encoderInfoCallback = &OrvikClientCore::encoderInfoCallback;
    mCallbacks.zarpShowInfoCallback = &OrvikClientCore::zarpShowInfoCallback;
}

OrvikClientCore::~OrvikClientCore() = default;

void OrvikClientCore::shutdown()
{
    // Taking the events off waits for a restart in progress on the main
    // dispatcher's thread.
    mRestartHook.disable();
    mRestartRequest.disable();
    LOG_INFO << "disconnect from Orvik cloud, release Orvik Client.\n";
    // Valve first (no send left in flight), then the ZARP client, then the
    // cloud connection it lives in.
    if (mZarpPart) {
        mZarpPart->shutdownValve();
        if (mZarpPart->started() || mZarpPart->clientMade())
            mZarpPart->stop();
    }
    releaseHandle();
    mPairingDataObserver.set(nullptr);
    mConnectionState = NoConnection;
    // The plain pointer OrvikClient keeps to this part dangles from here on, so zarp() may not be
    // used after shutdown().
    mZarpPart.reset();
}

bool OrvikClientCore::hasHandle()
{
    std::lock_guard<std::mutex> lock(mHandleLock);
    return mHandle != nullptr;
}

// Runs `use` outside the lock, so it may call hasHandle() or withHandle() again. The user count
// keeps releaseHandle() from freeing the handle meanwhile. For the same reason `use` must not lead
// to releaseHandle() on its own thread, which would then wait for itself.
void OrvikClientCore::withHandle(const std::function<void(ORVIK_client_context*)>& use)
{
    ORVIK_client_context* handle;
    {
        std::lock_guard<std::mutex> lock(mHandleLock);
        handle = mHandle;
        if (handle)
            ++mHandleUsers;
    }
    // Without a connection `use` still runs and gets null, so a caller that needs a handle has to
    // check for it.
    use(handle);
    // A null handle was not counted above; taking it off the count would upset the balance that
    // releaseHandle() waits on.
    if (!handle)
        return;
    std::lock_guard<std::mutex> lock(mHandleLock);
    if (--mHandleUsers == 0)
        mHandleIdle.notify_all();
}

void OrvikClientCore::notifyZarpLiveShowConnection(bool connected)
{
    HeldSlot<ConnectionStateObserver>::Use observer(mConnectionStateObserver);
    if (observer)
        observer->onZarpLiveShowConnection(connected);
}

void OrvikClientCore::releaseHandle()
{
    ORVIK_client_context* handle = nullptr;
    {
        std::unique_lock<std::mutex> lock(mHandleLock);
        // Emptying mHandle first means no new use of this handle can begin. With two uses in
        // flight the wait ends when the second brings the count from 1 to 0.
        std::swap(handle, mHandle);
        mHandleIdle.wait(lock, [this] { return mHandleUsers == 0; });
    }
    // The swap made this thread the handle's sole owner: a second release running at the same time
    // finds null and frees nothing.
    if (handle)
        ORVIK_release_orvik_client(handle);
}

// Takes a reference so that the copy is made under the lock. Passed by value, the member would be
// read before the lock is held, while a callback may be writing it.
std::string OrvikClientCore::lockedText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mTextMutex);
    return text;
}

void OrvikClientCore::setThreeWords(const std::string& words)
{
    // Stores the words without telling the observer, unlike returnThreeWordsCallback().
    std::lock_guard<std::mutex> lock(mTextMutex);
    mThreeWords = words;
}

uint32_t OrvikClientCore::serviceType()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mServiceType;
}

void OrvikClientCore::connect()
{
    if (hasHandle())
        return;
    HeldSlot<PairingDataEventObserver>::Use observer(mPairingDataObserver);
    // With an observer set this asks for the device information and opens no connection itself;
    // without one the identity already held is used at once.
    if (observer) {
        observer->requestDeviceInfo();
        return;
    }
    completeConnectToOrvikCloud();
}

void OrvikClientCore::completeConnectIfIdle()
{
    // An early way out, not the guard against two connections: that is the check under mHandleLock
    // in completeConnectToOrvikCloud().
    if (hasHandle()) {
        LOG_INFO << "Orvik connection in place: new device information waits for the next restart";
        return;
    }
    completeConnectToOrvikCloud();
}

void OrvikClientCore::completeConnectToOrvikCloud()
{
    // The library copies the record's texts before it returns; the record
    // owns them until then, whatever the identity is set to meanwhile.
    const OrvikDeviceIdentity::Record record = mDeviceIdentity.record();
    LOG_INFO << "(completeConnectToOrvikCloud) ZID " << PeerText(record.zid()) << ", fwVer "
             << PeerText(record.version());
    // Transmit wins if both direct flags are set: connectType is then 1, with receive alone 2, and
    // 0 for the cloud. txMode follows from it: 255 for the cloud, 3 for either direct mode.
    const int32_t connectType = mDirectTransmit ? 1 : (mDirectReceive ? 2 : 0);
    const int32_t txMode = connectType == 0 ? 255 : 3;
    ORVIK_client_context* handle = ORVIK_init_connection_to_cloud(this, &mCallbacks, &record.info(), mEnvironment,
                                                                  mLibraryLogging, 0, connectType, txMode);
    {
        // An earlier hasHandle() answer may be out of date by now, so the test and the store share
        // one lock. Of two completions running at once, the second finds mHandle set and gives its
        // own handle back.
        std::unique_lock<std::mutex> handleLock(mHandleLock);
        if (mHandle) {
            // Two connections for one identity would fight over it.
            handleLock.unlock();
            LOG_ERROR << "Orvik connection already in place, dropping the new one";
            ORVIK_release_orvik_client(handle);
            return;
        }
        mHandle = handle;
    }
    if (!isDirect()) {
        withHandle([](ORVIK_client_context* handle) {
            if (handle)
                ORVIK_connect_to_cloud(handle);
        });
        return;
    }
    LOG_INFO << "Connecting in ZARP Direct Local " << (mDirectTransmit ? "TX" : "RX")
             << " Mode, skipping ORVIK_connect_to_cloud";
    // In a direct mode no cloud connection is made to deliver service information, so this record
    // stands in for it and takes the same path as one from serviceInfoCallback().
    ORVIK_service_info direct;
    direct.serviceType = ServiceZarpLive;
    direct.name = "DirectView";
    direct.showClass = 255;
    direct.showClassName = "DirectView";
    direct.description = "DirectView";
    direct.uploadType = 255;
    direct.recordingMode = 255;
    configureService(&direct);
}

// Does the whole teardown and the new connection on the calling thread. The ZARP part must be
// attached, and the caller must not be inside withHandle(), or releaseHandle() would wait for that
// very caller.
void OrvikClientCore::restart()
{
    LOG_INFO << "restart orvik context\n";
    if (mZarpPart->started() || mZarpPart->clientMade())
        mZarpPart->stop();
    {
        HeldSlot<UploadPart>::Use upload(mUploadPart);
        if (upload && upload->isStarted()) {
            LOG_INFO << "mConnected=false";
            upload->markStopped();
            upload->notifyServerAvailable(false);
        }
    }
    mZarpPart->setTalkbackSupported(false);
    LOG_INFO << "disconnect from Orvik cloud, release Orvik Client.\n";
    releaseHandle();
    // Reset before connecting again, so that the next ConnectedPaired counts as a change and makes
    // onCloudConnection() request the service information through the new handle.
    mConnectionState = NoConnection;
    if (isDirect()) {
        // The direct start selects ZARP live afresh; a stored type would stop
        // it at "unchanged" and leave ZARP stopped.
        std::lock_guard<std::mutex> lock(mMutex);
        mServiceType = ServiceNone;
    }
    completeConnectToOrvikCloud();
}

// Leaves the restart to the main dispatcher instead of running it here. Code inside withHandle()
// can ask for a restart this way without waiting on its own use of the handle.
void OrvikClientCore::postRestart()
{
    mRestartRequest.activate();
}

void OrvikClientCore::restartZarpIfDirectModeChanged()
{
    // With no connection there is nothing to restart; the next completeConnectToOrvikCloud() reads
    // the direct flags afresh.
    if (!hasHandle())
        return;
    LOG_INFO << "ZARP Direct Mode has changed, restarting ZARP context if required\n";
    {
        // The restart re-selects ZARP live from scratch instead of finding
        // the stored type unchanged.
        std::lock_guard<std::mutex> lock(mMutex);
        // restart() clears the type itself just while a direct mode is on. After a switch from
        // direct to the cloud isDirect() is already false there, so it has to be cleared here.
        mServiceType = ServiceNone;
    }
    restart();
}

void OrvikClientCore::onRestartHook()
{
    if (mRestartAction)
        mRestartAction();
}

// The flag lets the first caller alone start the timer. Further failures while it is armed leave
// the countdown as it is, so a run of them cannot keep putting the restart off.
void OrvikClientCore::armRestart(int64_t microseconds)
{
    bool expected = false;
    if (mRestartArmed.compare_exchange_strong(expected, true))
        mRestartHook.start(microseconds);
}

// Touches the timer just when it was armed, so each connected state can call this freely.
void OrvikClientCore::disarmRestart()
{
    bool expected = true;
    if (mRestartArmed.compare_exchange_strong(expected, false))
        mRestartHook.disable();
}

// --- library callbacks ---

void OrvikClientCore::cloudConnectionCallback(void* user, int32_t state, int32_t reason)
{
    // `user` is the `this` handed to ORVIK_init_connection_to_cloud(), which is why the handle has
    // to be released before the object goes.
    if (user)
        static_cast<OrvikClientCore*>(user)->onCloudConnection(state, reason);
}

// Handles a state change in a fixed order: restart timer, log and service request against the old
// state, then the new state, then the observers. mConnectionState must keep its old value until
// the handle has been used, since both the log and the request compare with it.
void OrvikClientCore::onCloudConnection(int state, int reason)
{
    if (state == NoConnection) {
        LOG_ERROR << "No connection reason: " << noConnectionReasonName(reason);
        // Other reasons are logged without arming the timer. The state Connecting neither arms nor
        // disarms it, so a countdown goes on through a new attempt until a connected state
        // arrives.
        if (reason == 255 || reason == Timeout) {
            LOG_ERROR << "Connection to cloud failed. Forcefully restart this process!";
            armRestart(kRestartAfterLostConnectionUs);
        }
    } else if (state == ConnectedUnpaired || state == ConnectedPaired) {
        disarmRestart();
    }
    std::string words;
    withHandle([&](ORVIK_client_context* handle) {
        // The array belongs to this code once returned, so it is copied and freed with delete[].
        char* text = ORVIK_get_three_word_identifier(handle);
        if (text) {
            words = text;
            delete[] text;
        }
        // The identifier is the device's pairing secret: only whether one is set.
        LOG_INFO << "cloudConnectionCallback: " << maskSecret(words)
                 << " Connection Info: now=" << connectionStateName(state)
                 << " prev=" << connectionStateName(mConnectionState.load());
        // Requested on the change to paired, not on repeats: Connecting to ConnectedPaired asks,
        // ConnectedPaired to ConnectedPaired does not.
        if (mConnectionState.load() != ConnectedPaired && state == ConnectedPaired && handle)
            ORVIK_request_service_info(handle);
    });
    // Stored before the observers are told, so that one reading the state back finds the new
    // value.
    mConnectionState = static_cast<ConnectionState>(state);
    HeldSlot<ConnectionStateObserver>::Use observer(mConnectionStateObserver);
    if (observer)
        observer->onConnectionStatus(static_cast<ConnectionState>(state));
    // Unlike restart(), this tells the upload part that its server is gone without marking it
    // stopped.
    if (state == NoConnection && reason == 0) {
        HeldSlot<UploadPart>::Use upload(mUploadPart);
        if (upload && upload->isStarted()) {
            LOG_INFO << "Notify C2C of Cloud Disconnection";
            upload->notifyServerAvailable(false);
        }
    }
}

void OrvikClientCore::returnThreeWordsCallback(void* user, const char* text)
{
    if (!user)
        return;
    auto* self = static_cast<OrvikClientCore*>(user);
    std::string words = text ? text : "";
    {
        std::lock_guard<std::mutex> lock(self->mTextMutex);
        self->mThreeWords = words;
    }
    // The text lock is already released here, so the observer may read the stored words through
    // lockedText() without blocking on it. The pointer it gets belongs to the local copy and ends
    // with this call.
    HeldSlot<ConnectionStateObserver>::Use observer(self->mConnectionStateObserver);
    if (observer)
        observer->onThreeWordsChanged(words.c_str());
}

void OrvikClientCore::returnAccountIDAndNicknameCB(void* user, const char* accountId, const char* accountName,
                                                   const char* deviceName, int32_t status)
{
    if (!user)
        return;
    auto* self = static_cast<OrvikClientCore*>(user);
    // Null texts become empty ones; building a std::string from a null pointer is undefined.
    const std::string id = accountId ? accountId : "";
    const std::string name = accountName ? accountName : "";
    const std::string device = deviceName ? deviceName : "";
    LOG_INFO << "OrvikClient: account-id=" << PeerText(id) << " account-name=" << PeerText(name)
             << " device-name=" << PeerText(device);
    {
        std::lock_guard<std::mutex> lock(self->mTextMutex);
        self->mAccountId = id;
        self->mAccountName = name;
        self->mDeviceName = device;
    }
    self->mAccountStatus = status;
    // The notification carries no values, so the texts and the status have to be in place before
    // it.
    HeldSlot<AccountInfoEventObserver>::Use observer(self->mAccountInfoObserver);
    if (observer)
        observer->notifyAccountInfo();
}

void OrvikClientCore::storePairingDataCallback(void* user, const ORVIK_pairing_data* record)
{
    if (!user)
        return;
    auto* self = static_cast<OrvikClientCore*>(user);
    HeldSlot<PairingDataEventObserver>::Use observer(self->mPairingDataObserver);
    if (!observer)
        return;
    if (!record || !record->key || !record->data) {
        LOG_ERROR << "OrvikClient::onStorePairingData - null pointer(s) found.";
        return;
    }
    // Built from the stated length, so the key needs no closing NUL.
    const std::string key(record->key, record->keyLength);
    LOG_INFO << "Orvik: Key=" << PeerText(key) << " DataLen=" << record->dataLength;
    observer->requestStorePairingData(key, record->data, record->dataLength);
}

void OrvikClientCore::removePairingDataCallback(void* user, const char* key, int32_t length)
{
    if (!user)
        return;
    auto* self = static_cast<OrvikClientCore*>(user);
    HeldSlot<PairingDataEventObserver>::Use observer(self->mPairingDataObserver);
    if (!observer)
        return;
    // The sign is checked before the cast to size_t: a length of -1 would become the largest
    // size_t and strnlen would run on to whatever NUL comes next.
    if (!key || length <= 0) {
        LOG_ERROR << "OrvikClient::onRemovePairingData - invalid key info.";
        return;
    }
    const std::string name = textOf(key, static_cast<size_t>(length));
    LOG_INFO << "Orvik: Pairing Data Remove Key=" << PeerText(name);
    observer->requestRemovePairingData(name);
}

void OrvikClientCore::readPairingDataRequestCallback(void* user, const char* key, int32_t length)
{
    if (!user)
        return;
    auto* self = static_cast<OrvikClientCore*>(user);
    HeldSlot<PairingDataEventObserver>::Use observer(self->mPairingDataObserver);
    if (!observer)
        return;
    if (!key || length <= 0) {
        LOG_ERROR << "OrvikClient::onReadPairingData - invalid key info.";
        // Answers "not found" straight away, because an unusable key is not passed to the observer
        // and so brings no later reply.
        self->replyReadPairingData(false, std::string(), nullptr, 0);
        return;
    }
    const std::string name = textOf(key, static_cast<size_t>(length));
    LOG_INFO << "Orvik: Pairing Data Read Key=" << PeerText(name);
    observer->requestReadPairingData(name);
}

// Answers a read request from the library. The reply record borrows the key and data, so both must
// stay valid until the library call returns.
StatusT OrvikClientCore::replyReadPairingData(bool found, const std::string& key, const void* data, int length)
{
    LOG_INFO << "Orvik: Response from observer. keyValue " << PeerText(key) << ", keyFound " << found;
    ORVIK_pairing_data reply;
    reply.key = key.c_str();
    reply.keyLength = static_cast<uint32_t>(key.size());
    // `found` goes to the library unchanged even if this is skipped: a key found with length 0 is
    // still reported as found, with the record's data fields at their initial values.
    if (found && data && length > 0) {
        reply.data = static_cast<const char*>(data);
        reply.dataLength = static_cast<uint32_t>(length);
    }
    withHandle([&](ORVIK_client_context* handle) { ORVIK_reply_to_read_pairing_data(handle, &reply, found); });
    return STATUS_OK;
}

void OrvikClientCore::serviceInfoCallback(void* user, const ORVIK_service_info* record)
{
    if (user)
        static_cast<OrvikClientCore*>(user)->configureService(record);
}

void OrvikClientCore::zarpShowInfoCallback(void* user, ORVIK_show_info* show)
{
    // The show information is handed over to the callback. With no object to take it, its
    // container has to be released here or it would leak.
    if (user)
        static_cast<OrvikClientCore*>(user)->onZarpShowInfo(show);
    else if (show)
        ZARP_release_zarp_show_container_info(ZARP_get_zarp_show_container_info(show));
}
