/*
 * Joins one peer connection to the cloud gateway, in both directions. Messages from the peer enter
 * through receive, are decoded by mIpc and come back as calls on this object, which hands them to
 * the gateway. The gateway's own events, such as connection changes, streaming status, format
 * requests and monitor buffers, are coded and sent to the peer, monitor payloads as a descriptor
 * beside the message. The holder, a pointer shared by successive handlers, names the one that
 * currently owns the gateway's monitor observer and status function.
 */
#include "orvik_handler.h"

#include "orvik/adts_header.h"
#include "orvik/orvik_client_zarp.h"
#include "orvik/zarp_library_formats.h"
#include "util/log.h"
#include "zarp/flat/zarp_flat_types.h"

namespace Nubrix {

// The holder is kept by reference and written again in the destructor, so the pointer it refers to
// must outlive the handler.
OrvikHandler::OrvikHandler(std::shared_ptr<Connection> connection, OrvikGateway& gateway, OrvikHandler*& holder)
    : mConnection(std::move(connection)),
      mGateway(gateway),
      mHolder(holder),
      mHeapPath(codecOutputHeap())
{
    mIpc.setObserver(this);
    mGateway.registerConnectionStateObserver(this);
    mGateway.registerZarpRequester(this);
    mGateway.setMonitorObserver(this);
    // The function holds the connection, not the handler: the gateway may
    // call it until the deregistration below has returned. A peer that has
    // gone is not addressed: its client lingers until the socket reaps it
    // at the next connection, and a status every second would only fail.
    std::shared_ptr<Connection> peer = mConnection;
    mGateway.registerStreamingStatusListenFn([peer](ZarpRunningStatus status, int quality, unsigned receivers) {
        if (peer->fd() < 0)
            return;
        checkSent(sendCoded(*peer, [&](google::protobuf::io::CodedOutputStream& out) {
            return OrvikCloud::ZarpServerIPC::prepareStreamingStatusMsg(out, status, static_cast<uint32_t>(quality),
                                                                        receivers);
        }));
    });
    // From here on an older handler that is destroyed finds a pointer other than its own and
    // leaves the monitor observer and status function to this one.
    mHolder = this;
    // The gateway reports changes, so the peer is told the present state once. Reading it after
    // the registration above means that a change in between is still reported.
    const bool connected = mGateway.isConnected();
    checkSent(sendCoded(*mConnection, [connected](google::protobuf::io::CodedOutputStream& out) {
        return OrvikCloud::ZarpServerIPC::prepareConnectionStatusMsg(out, connected);
    }));
}

// The first two registrations are removed by this handler's own address, whoever holds the rest.
// If handler B was made while A lingered, the holder is B: A's end leaves the monitor observer and
// status function, and B's end clears them.
OrvikHandler::~OrvikHandler()
{
    mGateway.deregisterConnectionStateObserver(this);
    mGateway.deregisterZarpRequester(this);
    // A newer connection's handler keeps what it has taken over.
    if (mHolder == this) {
        mGateway.setMonitorObserver(nullptr);
        mGateway.deregisterStreamingStatusListenFn();
        mHolder = nullptr;
    }
}

StatusT OrvikHandler::receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds)
{
    return mIpc.receive(in, fds);
}

void OrvikHandler::onConfigureAudio(uint32_t audioSampleRate, uint32_t audioFormat, uint32_t audioChannels)
{
    // The peer gets no answer from here, unlike the video configuration, which sends failures
    // back.
    CHECK_STATUS(mGateway.configureAudio(static_cast<Au_SampleRate>(audioSampleRate),
                                         static_cast<Au_EncodingFormat>(audioFormat), audioChannels));
}

void OrvikHandler::onConfigureVideo(uint32_t videoFormat, uint32_t videoCodec, uint32_t videoFrameRate)
{
    // The failure function captures the connection and not the handler, so it stays valid even if
    // it is called after the handler has gone.
    std::shared_ptr<Connection> peer = mConnection;
    CHECK_STATUS(mGateway.configureVideo(
        videoFormat, videoCodec, videoFrameRate, [peer](unsigned failType, StreamVideoFormat& format) {
            checkSent(sendCoded(*peer, [&](google::protobuf::io::CodedOutputStream& out) {
                return OrvikCloud::ZarpServerIPC::prepareVideoConfigFailMsg(out, failType, format);
            }));
        }));
}

// The gateway's result is dropped, here and for video, so the peer is not told of a buffer that
// was not taken.
void OrvikHandler::onSendAudioData(Fd& descriptor, uint32_t channel, uint32_t offset, const char* data,
                                   uint32_t dataLength, uint64_t timestamp)
{
    (void)mGateway.handleAudioData(static_cast<unsigned char>(channel), descriptor,
                                   reinterpret_cast<const unsigned char*>(data), offset, dataLength, timestamp);
}

void OrvikHandler::onSendVideoData(Fd& descriptor, uint32_t offset, const char* data, uint32_t dataLength,
                                   uint64_t timestamp)
{
    (void)mGateway.handleVideoData(descriptor, reinterpret_cast<const unsigned char*>(data), offset, dataLength,
                                   timestamp);
}

void OrvikHandler::onAudioExpectedChannels(uint32_t channels)
{
    CHECK_STATUS(mGateway.setAudioOutputExpectedChannels(static_cast<AudioOutputExpectedChannels>(channels)));
}

// Sends the same message as the constructor, so the peer needs one way of reading both the first
// state and later changes.
void OrvikHandler::onZarpLiveConnectionStateChanged(bool connected)
{
    checkSent(sendCoded(*mConnection, [connected](google::protobuf::io::CodedOutputStream& out) {
        return OrvikCloud::ZarpServerIPC::prepareConnectionStatusMsg(out, connected);
    }));
}

void OrvikHandler::requestInputFormat(unsigned request)
{
    checkSent(sendCoded(*mConnection, [request](google::protobuf::io::CodedOutputStream& out) {
        return OrvikCloud::ZarpServerIPC::prepareInputFormatRequestMsg(out, request);
    }));
}

void OrvikHandler::onMonitorReceive(eZarpStreamType type, unsigned channel, const ZARP_stream* stream,
                                    std::chrono::milliseconds time, bool isConnected)
{
    // Milliseconds cut to 32 bits start again from 0 after 4294967296 ms, about 49.7 days.
    const uint32_t timestamp = static_cast<uint32_t>(time.count());
    // Counts buffers before any check below, so dropped ones are included; one line is logged for
    // every 2000.
    if (++mMonitorBuffers % 2000 == 0)
        LOG_INFO << "onMonitorReceive: Buffers=" << mMonitorBuffers << " Current timestamp=" << timestamp
                 << "ms isConnected=" << (isConnected ? 1 : 0);
    const bool peerConnected = mConnection->fd() >= 0;
    // Logs only when the peer's state flips, not for each buffer, and does so before the stream is
    // checked, so that a null stream cannot hide a change.
    if (peerConnected != mPeerConnected) {
        mPeerConnected = peerConnected;
        if (peerConnected)
            LOG_INFO << "onMonitorReceive: Client reconnected, begin sending Monitor buffers";
        else
            LOG_INFO << "onMonitorReceive: Client disconnected, drop any received Monitor buffers";
    }
    if (!peerConnected || !stream)
        return;
    // Both send functions copy the payload without checking it again, so an empty or null one has
    // to stop here.
    if (stream->payloadSize == 0 || !stream->payload) {
        LOG_ERROR_LIMITED << "onMonitorReceive got empty payload size: " << stream->payloadSize
                          << " ptr: " << stream->payload;
        return;
    }
    // Whatever is not audio is sent as video, so a new stream type would need its own branch.
    if (type == ZarpStreamAudio)
        sendMonitorAudio(channel, *stream, timestamp, isConnected);
    else
        sendMonitorVideo(*stream, timestamp, isConnected);
}

void OrvikHandler::sendMonitorAudio(unsigned channel, const ZARP_stream& stream, uint32_t timestamp, bool isConnected)
{
    if (!mHeapPath)
        return;
    // The monitor's audio is AAC LC, 48 kHz, two channels, framed for the
    // peer's decoder.
    uint8_t header[kAdtsHeaderSize];
    // An ADTS header stores the frame length, itself included, in 13 bits, so a frame above 8191
    // bytes in total cannot be described and is dropped.
    if (!writeAdtsHeader(header, 48000, 2, stream.payloadSize)) {
        LOG_ERROR_LIMITED << "Monitor audio frame of " << stream.payloadSize << " bytes cannot be framed";
        return;
    }
    // Header and payload lie back to back in one buffer, so the size sent below has to count both.
    Fd buffer = copyToHeapBuffer(*mHeapPath, header, sizeof header, stream.payload, stream.payloadSize);
    if (!buffer.valid())
        return;
    const uint32_t size = static_cast<uint32_t>(stream.payloadSize + sizeof header);
    // These are the stream's own values, or 0 when it carries no format.
    const uint32_t sampleRate = stream.audioFormat ? stream.audioFormat->sampleRate : 0;
    const uint32_t encoding = stream.audioFormat ? stream.audioFormat->encodingFormat : 0;
    // The descriptor is only lent through buffer.get(), so the buffer must live until the send has
    // returned.
    checkSent(sendCodedWithFd(
        *mConnection,
        [&](google::protobuf::io::CodedOutputStream& out) {
            return OrvikCloud::ZarpServerIPC::prepareMonitorAudioReceiveMsg(out, size, channel, timestamp, sampleRate,
                                                                            encoding, isConnected, nullptr);
        },
        buffer.get()));
}

void OrvikHandler::sendMonitorVideo(const ZARP_stream& stream, uint32_t timestamp, bool isConnected)
{
    // The client's show format is the fallback, and its result is ignored because the stream's own
    // format, if usable, replaces it next.
    StreamVideoFormat format;
    (void)mGateway.client().zarp().getShowVideoFormat(format);
    // The size must match this build's structure before its fields are read; a different size
    // would mean another layout.
    if (stream.videoFormat && stream.videoFormatStruSize == sizeof(ZARP_video_format))
        OrvikCloud::toStreamVideoFormat(format, *stream.videoFormat);
    if (!mHeapPath)
        return;
    // Video goes out without a header, so the size below is that of the payload alone.
    Fd buffer = copyToHeapBuffer(*mHeapPath, nullptr, 0, stream.payload, stream.payloadSize);
    if (!buffer.valid())
        return;
    const uint32_t size = stream.payloadSize;
    checkSent(sendCodedWithFd(
        *mConnection,
        [&](google::protobuf::io::CodedOutputStream& out) {
            return OrvikCloud::ZarpServerIPC::prepareMonitorVideoReceiveMsg(out, size, timestamp, format, isConnected,
                                                                            nullptr);
        },
        buffer.get()));
}

} // namespace Nubrix
