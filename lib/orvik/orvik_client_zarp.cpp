/*
 * Runs the ZARP client session on the library handle that the host lends it. start() registers
 * static callbacks with this object as user data; they cast it back and update the started and
 * connected state, and setConnected() passes each change to the host. Encoded video reaches the
 * server through the valve, whose release callback is installed by start(). stop() undoes the
 * session in a fixed order, valve first and library client last, after which start() can run
 * again.
 */
#include "orvik/orvik_client_zarp.h"

#include "orvik/buffer_valve.h"
#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

// The drop counters begin at the library's current counts, with index 0 for video and 1 for audio;
// stop() finishes them with the same indices.
OrvikClientZarp::OrvikClientZarp(OrvikZarpHost& host)
    : mHost(host),
      mVideoFormat(OrvikCloud::unsetZarpVideoFormat()),
      mValve(std::make_unique<BufferValve>()),
      mVideoDrops("video", ZARP_get_dropped_frame_count(0)),
      mAudioDrops("audio", ZARP_get_dropped_frame_count(1))
{ }

OrvikClientZarp::~OrvikClientZarp()
{
    // The valve's callback uses this object, so it has to be gone before the stream data it sends
    // with.
    shutdownValve();
    // What stop() left: the format metadata are ours to free; the encoders
    // belong to the ZARP session, released with the client before this.
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    ZARP_release_video_format_metadata(mVideoMetadata);
    for (zarp::StreamAudioFormatMetadata* metadata : mAudioMetadata)
        ZARP_release_audio_format_metadata(metadata);
}

void OrvikClientZarp::shutdownValve()
{
    if (!mValve)
        return;
    // Dropping comes first, so no send is still running when the callback is replaced. A later
    // start() installs it again.
    mValve->drop();
    mValve->setReleaseCallback({});
}

// Asks the library to start a client; success is reported later through didStart.
// STATUS_DISCONNECTED is returned only when direct mode lacks its interface or address, before any
// client is made, and the core answers it by arming a process restart.
StatusT OrvikClientZarp::start()
{
    ZARP_client_callbacks callbacks{};
    callbacks.didStartCB = &OrvikClientZarp::didStart;
    callbacks.didRemoveCb = &OrvikClientZarp::didRemove;
    callbacks.didConnectCB = &OrvikClientZarp::didConnect;
    callbacks.didDisconnectCB = &OrvikClientZarp::didDisconnect;
    callbacks.didReceiveCB = &OrvikClientZarp::didReceive;
    callbacks.didConnectionQualityChange = &OrvikClientZarp::didConnectionQualityChange;
    mConnected = false;
    // Held in locals because the raw pointers given to the library below point into them. In cloud
    // mode those pointers stay null.
    const std::string directInterface = mHost.interfaceName();
    const std::string directAddress = mHost.ipAddress();
    const char* interfaceName = nullptr;
    const char* address = nullptr;
    int32_t latency = 0;
    if (isDirect()) {
        const bool noInterface = directInterface.empty();
        const bool noAddress = directAddress.empty();
        if (noInterface)
            LOG_WARNING << "No ZARP Direct network interface specified!";
        if (noAddress) {
            if (mHost.directTransmit())
                LOG_WARNING << "ZARP Direct TX mode: No IP means we haven't yet set up the AP!";
            else
                LOG_WARNING << "ZARP Direct RX mode requires IP of TX device!";
        }
        LOG_INFO << "ZARP Direct using interface='" << directInterface << "' ip='" << directAddress << "'";
        if (noInterface || noAddress) {
            LOG_ERROR << "ZARP Direct cannot run ORVIK_start_zarp_client! Forcefully restart this process!";
            return STATUS_DISCONNECTED;
        }
        interfaceName = directInterface.c_str();
        address = directAddress.c_str();
        latency = 500;
    } else {
        LOG_INFO << "ZARP Cloud mode!";
    }
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle)
            return;
        // Set before the call, since didStart may come later and the core must already see that a
        // client exists. Without a handle it stays false, so stop() has no client to release.
        mClientMade = true;
        ORVIK_start_zarp_client(this, handle, &callbacks, interfaceName, address, latency);
    });
    mValve->setReleaseCallback(
        [this](const uint8_t* data, int size, uint64_t timestamp) { sendVideoToServer(data, size, timestamp); });
    return STATUS_OK;
}

// Ends the session and resets its state, also when no handle or client exists.
StatusT OrvikClientZarp::stop()
{
    LOG_INFO << "stop ZARP\n";
    mStarted = false;
    mConnected = false;
    mForceReconfigure = false;
    // No send is in flight once the valve is dropped; its frame rate is
    // forgotten, so nothing is queued until the next configuration.
    mValve->drop();
    // The drops of the show's last frames have no later send to be told by.
    mVideoDrops.finish(ZARP_get_dropped_frame_count(0));
    mAudioDrops.finish(ZARP_get_dropped_frame_count(1));
    clearTally();
    mTalkbackChannels.forget();
    mReceiverCount = 0;
    // mConnected was cleared directly above, so setConnected() would see no change and stay
    // silent; the host is therefore told here, even if no show was connected.
    mHost.notifyZarpLiveShowConnection(false);
    mHost.withHandle([&](ORVIK_client_context* handle) {
        // The order is handle, then stream mutex, then receive mutex; code that nests these locks
        // has to keep it.
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        mVideoFormat = OrvikCloud::unsetZarpVideoFormat();
        mVideoFormatComplete = false;
        mSampleRate = OrvikCloud::kZarpUnset;
        mEncodingFormat = OrvikCloud::kZarpUnset;
        mChannelCount = 0;
        mShowFormats.clear();
        mHevcAllowed = false;
        mFormatMismatch = 0;
        mQuality = 0;
        mFramesSent = 0;
        {
            std::lock_guard<std::mutex> rx(mRxMutex);
            mVideoRxStats.reset();
            mAudioRxStats.reset();
        }
        // The streams go before the client, because the encoders belong to the session that the
        // client's release ends.
        releaseVideoStream();
        releaseAudioStreams();
        if (handle && mClientMade)
            ORVIK_release_zarp_client(handle);
        mClientMade = false;
    });
    return STATUS_OK;
}

void OrvikClientZarp::didStart(void* user)
{
    if (!user)
        return;
    LOG_INFO << "Start ZARP client successful\n";
    static_cast<OrvikClientZarp*>(user)->mStarted = true;
}

// Removal from a show is handled like a lost connection. If didDisconnect follows, setConnected()
// finds the state already false and does not report it twice.
void OrvikClientZarp::didRemove(void* user)
{
    if (!user)
        return;
    LOG_INFO << "Device is removed from a show\n";
    static_cast<OrvikClientZarp*>(user)->setConnected(false);
}

void OrvikClientZarp::didConnect(void* user, int32_t connected)
{
    if (user)
        static_cast<OrvikClientZarp*>(user)->setConnected(connected != 0);
}

void OrvikClientZarp::didDisconnect(void* user)
{
    if (user)
        static_cast<OrvikClientZarp*>(user)->setConnected(false);
}

void OrvikClientZarp::didConnectionQualityChange(void* user, uint32_t quality, uint32_t count)
{
    (void)quality;
    if (!user)
        return;
    auto* self = static_cast<OrvikClientZarp*>(user);
    // The count is kept only when transmitting directly; in other modes the receiver count is left
    // alone.
    if (!self->mHost.directTransmit())
        return;
    self->mReceiverCount = static_cast<int32_t>(count);
    LOG_INFO << "ZARP Direct TX: Connected RX device count changed to " << count;
}

void OrvikClientZarp::didReceive(void* user, ZARP_received_streams_container* container, int32_t isConnected)
{
    if (!user) {
        // With no object to take the streams, the container's info is fetched only to be released.
        ZARP_release_stream_container_info(ZARP_get_stream_container_info(container));
        return;
    }
    if (!container) {
        LOG_ERROR_LIMITED << "ZarpRx: ZARP_received_streams_container is null";
        return;
    }
    static_cast<OrvikClientZarp*>(user)->onZarpRx(container, isConnected != 0);
}

void OrvikClientZarp::setConnected(bool value)
{
    LOG_INFO << "ZARP didConnect occurred";
    // The exchange makes the test and the change one step, so when callbacks on two threads report
    // the same new state, only one of them notifies the host.
    if (mConnected.exchange(value) == value)
        return;
    mHost.notifyZarpLiveShowConnection(value);
    if (value) {
        LOG_INFO << "zarp client connect to live show\n";
        return;
    }
    // Tally and receiver count describe the show just left and must not carry over to the next
    // one.
    clearTally();
    mReceiverCount = 0;
    LOG_INFO << "zarp client disconnect to live show\n";
}
