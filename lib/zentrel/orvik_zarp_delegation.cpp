/*
 * Carries ZARP configuration, audio and video frames to nubrix over the shared socket client, and
 * passes what comes back on to observers. Outgoing calls take mSendMutex, so messages from several
 * threads go out one at a time, and they return STATUS_FAILED when there is no client. Incoming
 * messages enter through the handler registered in the constructor. The result callback of
 * configureVideo has its own mutex, since it is stored on the sending side and called on the
 * receiving side.
 */
#include "zentrel/orvik_zarp_delegation.h"

#include "service_common/interface_id.h"
#include "util/log.h"
#include "zentrel/shared_socket_client_manager.h"

using OrvikCloud::ZarpClientIPC;

namespace {

// What a frame message adds to its inline bytes: interface id, envelope and
// body tags and lengths, the scalar fields.
constexpr unsigned kFrameMessageOverhead = 512;

} // namespace

// Without a client the object still exists, but it receives nothing and its sends fail. The
// handler captures this, so the registration must not outlive the object.
OrvikZarpDelegation::OrvikZarpDelegation()
    : mClient(sharedSocketClientManager())
{
    if (!mClient)
        return;
    // The newest delegation receives: an older one still alive stops
    // receiving, and going away later it removes only its own registration.
    mRegistration = mClient->takeInterface(
        Service::ORVIKZARP_INTERFACE,
        [this](google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds) { handleMessage(in, fds); });
}

// The handler is unregistered first. Taking mCallbackMutex then waits for a result callback that
// is still running before the callback is dropped.
OrvikZarpDelegation::~OrvikZarpDelegation()
{
    if (mClient)
        mClient->unregisterInterface(Service::ORVIKZARP_INTERFACE, mRegistration);
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mVideoConfigResult = nullptr;
}

// The callback is stored before the message goes out, so that even an immediate answer finds it,
// and it replaces the one from an earlier call. It must not call configureVideo itself:
// videoConfigFail holds mCallbackMutex while running it.
StatusT OrvikZarpDelegation::configureVideo(uint32_t videoFormat, uint32_t codec, uint32_t frameRate,
                                            VideoConfigResult result)
{
    LOG_INFO << "OrvikZarpDelegation::configureVideo";
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (!mClient)
        return STATUS_FAILED;
    {
        std::lock_guard<std::mutex> callbackLock(mCallbackMutex);
        mVideoConfigResult = std::move(result);
    }
    return mClient->send(
        [&](auto& out) { return ZarpClientIPC::prepareConfigureVideoMsg(out, videoFormat, codec, frameRate); });
}

StatusT OrvikZarpDelegation::configureAudio(Au_SampleRate sampleRate, Au_EncodingFormat encoding, unsigned int channels)
{
    LOG_INFO << "OrvikZarpDelegation::configureAudio";
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (!mClient)
        return STATUS_FAILED;
    return mClient->send(
        [&](auto& out) { return ZarpClientIPC::prepareConfigureAudioMsg(out, sampleRate, encoding, channels); });
}

StatusT OrvikZarpDelegation::setAudioOutputExpectedChannels(AudioOutputExpectedChannels layout)
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (!mClient)
        return STATUS_FAILED;
    return mClient->send([&](auto& out) { return ZarpClientIPC::prepareAudioExpectedChannelsMsg(out, layout); });
}

// A valid descriptor wins: the message then goes out with the descriptor attached, data is ignored
// and write gets a null pointer. Otherwise the bytes travel inside the message, and a null or
// empty frame is refused. A frame of 1000 bytes asks for a buffer of 1512, so the largest inline
// frame is 512 bytes below the receive buffer size.
template <typename WriteFrame>
StatusT OrvikZarpDelegation::sendFrame(Fd& fd, const unsigned char* data, unsigned int length, const WriteFrame& write)
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (!mClient)
        return STATUS_FAILED;
    if (fd.valid())
        return mClient->sendMsgData([&](auto& out) { return write(out, nullptr); }, {fd.get()});
    if (!data || length == 0)
        return STATUS_FAILED;
    // nubrix reads at most one receive buffer per datagram: a larger frame
    // would arrive cut, so it is refused here instead.
    if (length + kFrameMessageOverhead > SocketClientManager::kReceiveBufferSize)
        return STATUS_OVERFLOW;
    return mClient->sendBuffer([&](auto& out) { return write(out, reinterpret_cast<const char*>(data)); },
                               length + kFrameMessageOverhead);
}

// The lambda builds the message for both ways of sending; bytes is null when a descriptor carries
// the frame. The offset is only written into the message and does not shift data.
StatusT OrvikZarpDelegation::handleVideoData(Fd& fd, const unsigned char* data, unsigned int offset,
                                             unsigned int length, unsigned long timestamp)
{
    return sendFrame(fd, data, length, [&](auto& out, const char* bytes) {
        return ZarpClientIPC::prepareSendVideoDataMsg(out, offset, bytes, length, timestamp);
    });
}

// Works as handleVideoData does, with the channel added to the message.
StatusT OrvikZarpDelegation::handleAudioData(unsigned char channel, Fd& fd, const unsigned char* data,
                                             unsigned int offset, unsigned int length, unsigned long timestamp)
{
    return sendFrame(fd, data, length, [&](auto& out, const char* bytes) {
        return ZarpClientIPC::prepareSendAudioDataMsg(out, channel, offset, bytes, length, timestamp);
    });
}

void OrvikZarpDelegation::connectionStatus(bool connected)
{
    LOG_INFO << "connection status " << (connected ? 1 : 0);
    // Set before the observers are told, so that the new state is already in place when they run.
    mConnected = connected;
    notifyConnection(connected);
}

void OrvikZarpDelegation::inputFormatRequest(uint32_t request)
{
    notifyInputFormatRequest(request);
}

// Runs the callback with mCallbackMutex held. The callback is kept afterwards, so a later message
// calls it again until configureVideo replaces it.
void OrvikZarpDelegation::videoConfigFail(uint32_t failType, StreamVideoFormat& format)
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    if (mVideoConfigResult)
        mVideoConfigResult(failType, format);
}

// The status is cast without a range check, so observers can see a number that matches no
// enumerator.
void OrvikZarpDelegation::streamingStatus(uint32_t status, uint32_t connQuality, uint32_t numReceivers)
{
    notifyStreamingStatus(static_cast<ZarpRunningStatus>(status), static_cast<int>(connQuality), numReceivers);
}

// The observers are called one after another with the same descriptor list and frame pointer; no
// copy is made for each.
void OrvikZarpDelegation::monitorAudioReceive(std::vector<Fd>& fds, uint32_t size, uint32_t channel, uint32_t timestamp,
                                              uint32_t sampleRate, uint32_t encodingFormat, bool isConnected,
                                              const char* frameData)
{
    forEachObserver([&](MonitorRxObserver& observer) {
        observer.onAudioData(fds, size, channel, timestamp, sampleRate, encodingFormat, isConnected,
                             reinterpret_cast<const unsigned char*>(frameData));
    });
}

void OrvikZarpDelegation::monitorVideoReceive(std::vector<Fd>& fds, uint32_t size, uint32_t timestamp,
                                              StreamVideoFormat& format, bool isConnected, const char* frameData)
{
    forEachObserver([&](MonitorRxObserver& observer) {
        observer.onVideoData(fds, size, timestamp, format, isConnected,
                             reinterpret_cast<const unsigned char*>(frameData));
    });
}
