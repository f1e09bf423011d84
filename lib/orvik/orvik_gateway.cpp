/*
 * Joins one cloud client and its media part to the program. Events come up from the client and are
 * passed on to registered observers; video and audio frames go down through the media part.
 * Observer lists and slots share one recursive mutex that is held during the callbacks, while the
 * selected destination has a mutex of its own that is released before observers are called.
 * Observers are raw pointers, so each must be deregistered before it is destroyed. While a ZARP
 * live destination is selected, a clock reports the streaming status.
 */
#include "orvik/orvik_gateway.h"

#include <algorithm>

#include "orvik/orvik_client_zarp.h"
#include "orvik/orvik_gateway_media.h"
#include "util/log.h"

namespace {

// Erases one entry at most, so an item registered twice has to be removed twice. An item that is
// not in the list is ignored, and the rest keep their order.
template <typename T>
void removeFirst(std::vector<T*>& list, T* item)
{
    auto found = std::find(list.begin(), list.end(), item);
    if (found != list.end())
        list.erase(found);
}

// Building a std::string from a null pointer is undefined, so null becomes the empty string before
// it is stored.
const char* text(const char* value)
{
    return value ? value : "";
}

// Applies one update entry to the record; false when the property cannot be
// updated or the value is not of the property's kind.
bool applyUpdate(CloudDestination& record, const CloudConfig::DestinationPropertyUpdate& update)
{
    using Kind = CloudConfig::DestinationPropertyUpdate::Kind;
    // Pairs a property with the record's member that holds it, so that one loop can serve every
    // text property.
    struct TextField {
        uint32_t property;
        std::string CloudDestination::*field;
    };
    // A new text property that may be updated needs a row here. The show class, its name and the
    // record mode appear neither here nor in the checks below, so an update to them is refused.
    static const TextField texts[] = {
        {CloudConfig::PropertyDestination, &CloudDestination::destination},
        {CloudConfig::PropertyDescription, &CloudDestination::description},
        {CloudConfig::PropertyUrl, &CloudDestination::url},
        {CloudConfig::PropertyStreamKey, &CloudDestination::streamKey},
        {CloudConfig::PropertySelectedQuality, &CloudDestination::selectedQuality},
    };
    for (const TextField& entry : texts) {
        if (entry.property != update.property)
            continue;
        // The property is known but the value is of another kind; no later check could match it,
        // so the search ends here.
        if (update.kind != Kind::Text)
            return false;
        // The member access binds tighter than the pointer-to-member operator, so this reads
        // entry.field first and then applies it to the record.
        record.*entry.field = text(update.textValue);
        return true;
    }
    // Property and kind are tested together from here on: a known property with the wrong kind
    // falls through to the final return false, just like an unknown one.
    if (update.property == CloudConfig::PropertyExtraValue && update.kind == Kind::Integer) {
        record.extraValue = update.intValue;
        return true;
    }
    if (update.property == CloudConfig::PropertyC2cProgressiveUpload && update.kind == Kind::Bool) {
        record.c2cProgressiveUpload = update.boolValue;
        return true;
    }
    if (update.property == CloudConfig::PropertySupportsHevc && update.kind == Kind::Bool) {
        record.supportsHEVC = update.boolValue;
        return true;
    }
    return false;
}

} // namespace

// The base version only logs, and prints the state as it is; the gateway's own handler prints its
// name.
void OrvikGateway::ConnectionStateObserver::onConnectionStatus(OrvikClient::ConnectionState state)
{
    LOG_INFO << "device connection status " << state;
}

void OrvikGateway::ConnectionStateObserver::onZarpLiveConnectionStateChanged(bool connected)
{
    LOG_INFO << "zarp live show connection status " << connected;
}

void OrvikGateway::ZarpRequester::requestInputFormat(unsigned reason)
{
    (void)reason;
    // The base version drops the reason and logs through the limited macro, as requests may come
    // in quick succession.
    LOG_INFO_LIMITED << "request Input Format.";
}

OrvikGateway::OrvikGateway(Dispatcher* dispatcher, Dispatcher* mainDispatcher)
    : mClient(std::make_unique<OrvikClient>(mainDispatcher)),
      mStreamingStatusClock(this, &OrvikGateway::onStreamingStatusTick, dispatcher)
{
    // Built after the client, which it takes by reference. Its callback leads back into
    // requestInputFormat(), so a request from the media part reaches the same requesters as one
    // from the client.
    mMedia = std::make_unique<OrvikGatewayMedia>(*mClient, dispatcher,
                                                 [this](unsigned reason) { requestInputFormat(reason); });
    // The gateway signs up last, once mMedia exists: handlers such as onZarpLiveShowConnection()
    // and onAudioFormatConfigured() use it without a null check. Whatever is set here has to be
    // cleared in the destructor.
    mClient->setConnectionStateObserver(this);
    mClient->setCloudConfigObserver(this);
    mClient->zarp().setTallyObserver(this);
    mClient->zarp().setTalkbackReceiveObserver(this);
    mClient->zarp().setTalkbackInfoObserver(this);
    mClient->zarp().setSupportedInfoObserver(this);
    mClient->zarp().setMonitorObserver(this);
    mClient->zarp().setStreamObserver(this);
}

OrvikGateway::~OrvikGateway()
{
    // The clock goes first because its tick uses the client. Then the observers are cleared, so
    // that the client has no pointer to the gateway left when the two parts are torn down.
    stopStreamingStatus();
    mClient->setConnectionStateObserver(nullptr);
    mClient->setCloudConfigObserver(nullptr);
    mClient->zarp().setTallyObserver(nullptr);
    mClient->zarp().setTalkbackReceiveObserver(nullptr);
    mClient->zarp().setTalkbackInfoObserver(nullptr);
    mClient->zarp().setSupportedInfoObserver(nullptr);
    mClient->zarp().setMonitorObserver(nullptr);
    mClient->zarp().setStreamObserver(nullptr);
    // The pacer goes first (removing its clock waits for a tick in flight),
    // then the client it sends through: valve, ZARP part, handle.
    mMedia.reset();
    mClient.reset();
}

// STATUS_OK says that connect() was called, not that a connection is up. Later changes arrive
// through onConnectionStatus().
StatusT OrvikGateway::start()
{
    mClient->connect();
    return STATUS_OK;
}

void OrvikGateway::connectCloud()
{
    mClient->completeConnectIfIdle();
}

// Neither null nor a repeated observer is filtered out: one that is registered twice is called
// twice for each event. A state reached earlier is not replayed to a newcomer.
void OrvikGateway::registerConnectionStateObserver(ConnectionStateObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    mConnectionStateObservers.push_back(observer);
}

// Callbacks run with this mutex held, so a call from another thread waits until the round in
// progress is over, and the observer may be destroyed afterwards. Within a callback the recursive
// mutex lets the call through at once.
void OrvikGateway::deregisterConnectionStateObserver(ConnectionStateObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    removeFirst(mConnectionStateObservers, observer);
}

void OrvikGateway::registerCloudConfigObserver(CloudConfig::CloudConfigObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    mCloudConfigObservers.push_back(observer);
}

void OrvikGateway::deregisterCloudConfigObserver(CloudConfig::CloudConfigObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    removeFirst(mCloudConfigObservers, observer);
}

void OrvikGateway::registerZarpRequester(ZarpRequester* requester)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    mZarpRequesters.push_back(requester);
}

void OrvikGateway::deregisterZarpRequester(ZarpRequester* requester)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    removeFirst(mZarpRequesters, requester);
}

// Stores the observer under the lock; the last one set wins. Null empties the slot whoever holds
// it, and neither that nor setting the same observer again is logged.
template <typename Observer>
void OrvikGateway::setSingle(Observer*& slot, Observer* observer, const char* overwriteMessage)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    // A peer's new connection takes the slot over from its last one: an
    // ordinary reconnect, told once per interval however often it happens.
    // Each slot has a type of its own, so each keeps its own limiter.
    if (slot && observer && slot != observer)
        LOG_INFO_LIMITED << overwriteMessage;
    slot = observer;
}

void OrvikGateway::setTallyObserver(OrvikClient::ZarpTallyObserver* observer)
{
    setSingle(mTallyObserver, observer, "Overwriting mZarpTallyObserver!");
}

void OrvikGateway::setTalkbackReceiveObserver(OrvikClient::ZarpTalkbackReceiveObserver* observer)
{
    setSingle(mTalkbackReceiveObserver, observer, "Overwriting mZarpTalkbackReceiveObserver!");
}

void OrvikGateway::setTalkbackInfoObserver(OrvikClient::ZarpTalkbackSupportedInfoObserver* observer)
{
    setSingle(mTalkbackInfoObserver, observer, "Overwriting mZarpTalkbackInfoObserver!");
}

void OrvikGateway::setSupportedInfoObserver(OrvikClient::ZarpSupportedInfoObserver* observer)
{
    setSingle(mSupportedInfoObserver, observer, "Overwriting mZarpSupportedInfoObserver!");
}

void OrvikGateway::setMonitorObserver(OrvikClient::ZarpMonitorObserver* observer)
{
    setSingle(mMonitorObserver, observer, "Overwriting mZarpMonitorObserver!");
}

// Returns a copy made under the lock, so the caller's record does not change when a later
// selection or update arrives.
CloudDestination OrvikGateway::destination() const
{
    std::lock_guard<std::mutex> lock(mDestinationMutex);
    return mDestination;
}

// --- OrvikZarpInterface ---

StatusT OrvikGateway::configureVideo(uint32_t videoFormat, uint32_t codec, uint32_t frameRate, VideoConfigResult result)
{
    // The media part is told before the request goes to the client, so it is told even when the
    // client returns an error.
    mMedia->noteVideoConfigured();
    return mClient->zarp().configureVideoFormat(videoFormat, codec, frameRate, result);
}

StatusT OrvikGateway::configureAudio(Au_SampleRate sampleRate, Au_EncodingFormat encoding, unsigned int channels)
{
    return mClient->zarp().configureAudioFormat(sampleRate, encoding, channels);
}

StatusT OrvikGateway::handleVideoData(Fd& fd, const unsigned char* data, unsigned int offset, unsigned int length,
                                      unsigned long timestamp)
{
    return mMedia->handleVideoData(fd, data, offset, length, timestamp);
}

StatusT OrvikGateway::handleAudioData(unsigned char channel, Fd& fd, const unsigned char* data, unsigned int offset,
                                      unsigned int length, unsigned long timestamp)
{
    return mMedia->handleAudioData(channel, fd, data, offset, length, timestamp);
}

StatusT OrvikGateway::stop()
{
    return STATUS_NOT_IMPLEMENTED;
}

bool OrvikGateway::isRemote()
{
    return false;
}

// Reports the ZARP link, not the cloud connection whose states go to onConnectionStatus().
bool OrvikGateway::isConnected()
{
    return mClient->zarp().connected();
}

StatusT OrvikGateway::setAudioOutputExpectedChannels(AudioOutputExpectedChannels layout)
{
    return mMedia->setAudioOutputExpectedChannels(layout);
}

// Called both by the media part, through the callback given in the constructor, and from outside.
// The requesters run under the lock; the inner block then releases it before
// notifyInputFormatRequest() is called.
void OrvikGateway::requestInputFormat(unsigned reason)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
        // The copy lets a requester register or deregister from inside its callback without
        // upsetting this loop.
        const std::vector<ZarpRequester*> requesters = mZarpRequesters;
        for (ZarpRequester* requester : requesters)
            requester->requestInputFormat(reason);
    }
    notifyInputFormatRequest(reason);
}

// --- cloud client events ---

void OrvikGateway::onConnectionStatus(OrvikClient::ConnectionState state)
{
    LOG_INFO << "OrvikGateway connection status changed to " << OrvikClient::connectionStateName(state) << ' ';
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    // The loop walks a copy, because a callback may change the list: the mutex is recursive and
    // lets it in on the same thread. An observer removed in the middle of a round is still called
    // in that round, so it has to stay alive until the round ends.
    const std::vector<ConnectionStateObserver*> observers = mConnectionStateObservers;
    for (ConnectionStateObserver* observer : observers)
        observer->onConnectionStatus(state);
}

// Observers hear of the change first, then the media part, and notifyConnection() comes last,
// outside the lock.
void OrvikGateway::onZarpLiveShowConnection(bool connected)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
        const std::vector<ConnectionStateObserver*> observers = mConnectionStateObservers;
        for (ConnectionStateObserver* observer : observers)
            observer->onZarpLiveConnectionStateChanged(connected);
    }
    // Done for both directions, so the audio counts of one connection do not run on into the next.
    mMedia->resetAudioStatistics();
    mMedia->noteShowConnected(connected);
    // The pacer is stopped when the link goes down; coming up does not start it here.
    if (!connected)
        mMedia->stopAudioPacer();
    notifyConnection(connected);
}

// The words themselves are not passed on. Observers get the present connection state once more,
// and that repeat is the signal, so they must not ignore a state equal to the last one.
void OrvikGateway::onThreeWordsChanged(const char* threeWords)
{
    (void)threeWords;
    LOG_INFO << "Three-word identity changed, sending connection status so other end requests them";
    // Read before mObserverMutex is taken, so that the client is not queried with the lock held.
    const OrvikClient::ConnectionState state = mClient->connectionState();
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    const std::vector<ConnectionStateObserver*> observers = mConnectionStateObservers;
    for (ConnectionStateObserver* observer : observers)
        observer->onConnectionStatus(state);
}

void OrvikGateway::onDestinationSelect(int type, const char* description, const char* destination, int showClass,
                                       const char* showClassName, const char* url, const char* streamKey,
                                       const char* selectedQuality, bool c2cProgressiveUpload, int c2cRecordMode,
                                       bool c2cSupportsUpTo4k, bool supportsHEVC)
{
    CloudDestination record;
    record.type = type;
    record.description = text(description);
    record.destination = text(destination);
    record.showClass = showClass;
    // A null show name is a caller's fault; it is stored empty rather than
    // crashing the program.
    record.showClassName = text(showClassName);
    record.url = text(url);
    record.streamKey = text(streamKey);
    // A selection brings no extra value, so one set by an earlier onDestinationUpdate() is
    // cleared.
    record.extraValue = 0;
    record.selectedQuality = text(selectedQuality);
    record.c2cProgressiveUpload = c2cProgressiveUpload;
    record.c2cRecordMode = c2cRecordMode;
    record.c2cSupportsUpTo4k = c2cSupportsUpTo4k;
    record.supportsHEVC = supportsHEVC;
    {
        // Stored before observers are told, so destination() already gives the new record during
        // their callbacks. The block ends first because this mutex is not recursive: an observer
        // that called destination() with it held would deadlock.
        std::lock_guard<std::mutex> lock(mDestinationMutex);
        if (record != mDestination)
            mDestination = record;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
        const std::vector<CloudConfig::CloudConfigObserver*> observers = mCloudConfigObservers;
        for (CloudConfig::CloudConfigObserver* observer : observers) {
            // Observers get the caller's own pointers, so a text may be null here although the
            // record holds an empty string. They are told even when the record did not change.
            observer->onDestinationSelect(type, description, destination, showClass, showClassName, url, streamKey,
                                          selectedQuality, c2cProgressiveUpload, c2cRecordMode, c2cSupportsUpTo4k,
                                          supportsHEVC);
        }
    }
    // Selecting ZARP live again leaves a running clock as it is; any other type stops it.
    if (type == CloudConfig::DestinationZarpLive)
        startStreamingStatus();
    else
        stopStreamingStatus();
}

// Applies a list of updates as a whole or not at all. They are made on a copy, and the first bad
// entry returns before anything is stored: a valid url followed by a show class leaves the stored
// url as it was, though the log already names the url property.
void OrvikGateway::onDestinationUpdate(int type, const std::vector<CloudConfig::DestinationPropertyUpdate>& updates)
{
    CloudDestination before;
    {
        std::lock_guard<std::mutex> lock(mDestinationMutex);
        before = mDestination;
    }
    // An update can change the present destination but not its type. After onNoService() the
    // stored type is DestinationNone, so updates for the former type are refused until a new
    // selection.
    if (type != before.type) {
        LOG_ERROR << "Different protocols. Not suitable for destinaion update. Please reselect.";
        return;
    }
    CloudDestination after = before;
    for (const CloudConfig::DestinationPropertyUpdate& update : updates) {
        if (!applyUpdate(after, update)) {
            LOG_ERROR << "Invalid property or not updatable : " << update.property;
            return;
        }
        LOG_INFO << "onDestinationUpdate: " << update.property;
    }
    // If the new values equal the old ones, nothing is stored and observers are not called.
    if (after == before)
        return;
    {
        std::lock_guard<std::mutex> lock(mDestinationMutex);
        mDestination = after;
    }
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    const std::vector<CloudConfig::CloudConfigObserver*> observers = mCloudConfigObservers;
    for (CloudConfig::CloudConfigObserver* observer : observers) {
        // An update reaches observers as a complete selection with all its fields. The texts point
        // into the local record, so they are not null and hold for the duration of the call. The
        // extra value is not among the arguments; an observer that needs it has to call
        // destination().
        observer->onDestinationSelect(after.type, after.description.c_str(), after.destination.c_str(), after.showClass,
                                      after.showClassName.c_str(), after.url.c_str(), after.streamKey.c_str(),
                                      after.selectedQuality.c_str(), after.c2cProgressiveUpload, after.c2cRecordMode,
                                      after.c2cSupportsUpTo4k, after.supportsHEVC);
    }
}

void OrvikGateway::onNoService()
{
    {
        std::lock_guard<std::mutex> lock(mDestinationMutex);
        // The type alone is reset; url, stream key and the other fields keep their last values, so
        // the type has to be looked at before they are used.
        mDestination.type = CloudConfig::DestinationNone;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
        const std::vector<CloudConfig::CloudConfigObserver*> observers = mCloudConfigObservers;
        for (CloudConfig::CloudConfigObserver* observer : observers)
            observer->onNoService();
    }
    // Comes after the callbacks, so the clock may still tick while observers are being told.
    stopStreamingStatus();
}

void OrvikGateway::onEncoderInformation()
{
    LOG_INFO << "OrvikGateway::onEncoderInformation()";
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    const std::vector<CloudConfig::CloudConfigObserver*> observers = mCloudConfigObservers;
    for (CloudConfig::CloudConfigObserver* observer : observers)
        observer->onEncoderInformation();
}

void OrvikGateway::onTalkbackSupported(bool supported)
{
    LOG_INFO << "talk back feature supported by server value changing to " << supported;
    // The lock is held through the callback, as in the other handlers with a single slot. Clearing
    // the slot from another thread therefore returns once the call in progress is over, and
    // without an observer the event is dropped.
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    if (mTalkbackInfoObserver)
        mTalkbackInfoObserver->onTalkbackSupported(supported);
}

void OrvikGateway::onTalkBackControlConfigUpdated(unsigned channel, bool isSubscribed, bool micOn, bool listenOn,
                                                  uint8_t listenLevel)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    // Returns before the log line, so without an observer the update leaves no trace, unlike
    // onTalkbackSupported(), which logs either way.
    if (!mTalkbackInfoObserver)
        return;
    LOG_INFO << "onTalkBackControlConfigUpdated to " << static_cast<int>(channel);
    mTalkbackInfoObserver->onTalkBackControlConfigUpdated(channel, isSubscribed, micOn, listenOn, listenLevel);
}

void OrvikGateway::onSupportedModes(bool transmit, bool monitor)
{
    // The modes do not exclude each other: with both set two lines are logged, with neither none.
    if (transmit)
        LOG_INFO << "ZARP Transmitter mode";
    if (monitor)
        LOG_INFO << "ZARP Monitor mode";
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    if (mSupportedInfoObserver)
        mSupportedInfoObserver->onSupportedModes(transmit, monitor);
}

void OrvikGateway::onShowVideoFormat(const StreamVideoFormat* format)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    if (mSupportedInfoObserver)
        mSupportedInfoObserver->onShowVideoFormat(format);
}

void OrvikGateway::onTally(bool enabled, const char* state)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    if (mTallyObserver)
        mTallyObserver->onTally(enabled, state);
}

void OrvikGateway::onTalkbackReceive(const ZARP_stream* stream, bool isConnected)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    if (mTalkbackReceiveObserver)
        mTalkbackReceiveObserver->onTalkbackReceive(stream, isConnected);
}

void OrvikGateway::onMonitorReceive(eZarpStreamType type, unsigned channel, const ZARP_stream* stream,
                                    std::chrono::milliseconds time, bool isConnected)
{
    std::lock_guard<std::recursive_mutex> lock(mObserverMutex);
    if (mMonitorObserver) {
        mMonitorObserver->onMonitorReceive(type, channel, stream, time, isConnected);
        return;
    }
    // Audio without an observer is dropped silently, while other stream types are reported. The
    // message is limited because it would otherwise come with every buffer.
    if (type != ZarpStreamAudio)
        LOG_ERROR_LIMITED << "Receiving ZARP Monitor Video buffers but there is no Observer registered!";
}

void OrvikGateway::onAudioFormatConfigured(StatusT result)
{
    mMedia->onAudioFormatConfigured(result);
}

// --- streaming status ---

void OrvikGateway::startStreamingStatus()
{
    // The exchange succeeds for one caller alone, so the clock is started once however many
    // selections ask for it, and a repeated one does not start its interval afresh.
    bool expected = false;
    if (mStreamingStatusRunning.compare_exchange_strong(expected, true))
        mStreamingStatusClock.start(1000000);
}

void OrvikGateway::stopStreamingStatus()
{
    // Clearing the flag lets the next startStreamingStatus() start the clock again. There is no
    // test whether it was running: the destructor and every selection of another type come here as
    // well.
    mStreamingStatusRunning = false;
    mStreamingStatusClock.disable();
}

// Runs from the clock, on the dispatcher given to the constructor, and gathers one report from the
// client. It uses mClient without a check, which is why the destructor stops the clock before it
// resets the client.
void OrvikGateway::onStreamingStatusTick()
{
    OrvikClient::Zarp& zarp = mClient->zarp();
    const ZarpRunningStatus status = mClient->getZarpRunningStatus();
    const int quality = zarp.quality();
    // The receiver count is meaningful to the report just for direct transmission; otherwise 0 is
    // sent, whatever the client has counted.
    const unsigned receivers = mClient->directTransmit() ? static_cast<unsigned>(zarp.receiverCount()) : 0;
    notifyStreamingStatus(status, quality, receivers);
    // Asked on each tick while the show is streaming, after the report has gone out; the client
    // decides whether a request is needed.
    if (status == InRunningShowStreaming)
        zarp.requestTalkbackStateIfNeeded();
}
