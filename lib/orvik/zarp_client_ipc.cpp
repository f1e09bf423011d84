/*
 * Translates between protobuf envelopes and C++ calls in both directions. On the way in, the ZARP
 * client's envelope is parsed and its body case picks one virtual handler, which gets plain values
 * and borrowed pointers. On the way out, each static prepare function fills one body of a fresh
 * envelope and hands it to writeToNubrix with its interface number. The status of that write goes
 * back to the caller unchanged.
 */
#include "orvik/zarp_client_ipc.h"

#include "orvik/ipc_envelope.h"
#include "orvik/orvik_ipc_interface.pb.h"
#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"
#include "util/log.h"

namespace OrvikCloud {

namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

// Turns an empty field into null, so a handler needs one test to learn whether there are inline
// bytes. The pointer belongs to the message's string and is valid only while the message lives.
const char* inlineBytes(const std::string& bytes)
{
    return bytes.empty() ? nullptr : bytes.data();
}

// A template, because the video failure and the received video frame are different message types
// with the same accessors. The casts to uint8_t keep only the low eight bits, so 256 would become
// 0.
template <typename Body>
StreamVideoFormat formatOf(const Body& body)
{
    StreamVideoFormat format;
    format.frameRate = body.framerate();
    format.resolution = body.resolution();
    format.codec = body.codec();
    format.pixelDepth = static_cast<uint8_t>(body.pixeldepth());
    format.interlace = static_cast<uint8_t>(body.interlace());
    format.pixelPacking = static_cast<uint8_t>(body.pixelpacking());
    format.showFrameRate = body.showframerate();
    return format;
}

StatusT writeToNubrix(CodedOutputStream& out, Service::InterfaceId interface, const OrvikIPCMessages& message)
{
    return Service::writeInterfaceMessage(out, interface, message);
}

} // namespace

void ZarpClientIPC::connectionStatus(bool)
{
    LOG_INFO << "kConnectionStatus message.\n";
}

void ZarpClientIPC::inputFormatRequest(uint32_t)
{
    LOG_INFO << "kInputFormatRequest message.\n";
}

void ZarpClientIPC::videoConfigFail(uint32_t, StreamVideoFormat&)
{
    LOG_INFO << "kVideoConfigFail message.\n";
}

void ZarpClientIPC::streamingStatus(uint32_t, uint32_t, uint32_t)
{
    LOG_INFO << "kStreamingStatus message.\n";
}

// Calls the handler before returning. The message is a local, so a handler that needs the frame
// bytes later has to copy them.
void ZarpClientIPC::handleMessage(CodedInputStream& in, std::vector<Fd>& fds)
{
    OrvikIPCMessagesToClient message;
    // An envelope that fails to parse reaches no handler, and the descriptors stay in the vector.
    if (!parseWholeEnvelope(in, message))
        return;
    switch (message.body_case()) {
    case OrvikIPCMessagesToClient::kConnectionStatus:
        connectionStatus(message.connectionstatus().connected());
        break;
    case OrvikIPCMessagesToClient::kInputFormatRequest:
        inputFormatRequest(message.inputformatrequest().request());
        break;
    case OrvikIPCMessagesToClient::kVideoConfigFail: {
        // The handler takes a non-const reference, so it needs a named copy; changes to it do not
        // reach the message.
        StreamVideoFormat format = formatOf(message.videoconfigfail());
        videoConfigFail(message.videoconfigfail().failtype(), format);
        break;
    }
    case OrvikIPCMessagesToClient::kStreamingStatus: {
        const auto& body = message.streamingstatus();
        streamingStatus(body.status(), body.connquality(), body.numreceivers());
        break;
    }
    case OrvikIPCMessagesToClient::kMonitorAudioReceive: {
        const auto& body = message.monitoraudioreceive();
        monitorAudioReceive(fds, body.size(), body.channel(), body.timestamp(), body.samplerate(),
                            body.encodingformat(), body.isconnected(), inlineBytes(body.framedata()));
        break;
    }
    case OrvikIPCMessagesToClient::kMonitorVideoReceive: {
        const auto& body = message.monitorvideoreceive();
        StreamVideoFormat format = formatOf(body);
        monitorVideoReceive(fds, body.size(), body.timestamp(), format, body.isconnected(),
                            inlineBytes(body.framedata()));
        break;
    }
    // An envelope with no body set ends here as well.
    default:
        break;
    }
}

StatusT ZarpClientIPC::prepareConfigureAudioMsg(CodedOutputStream& out, uint32_t audioSampleRate, uint32_t audioFormat,
                                                uint32_t audioChannels)
{
    OrvikIPCMessages message;
    auto* body = message.mutable_configureaudio();
    body->set_audiosamplerate(audioSampleRate);
    body->set_audioformat(audioFormat);
    body->set_audiochannels(audioChannels);
    return writeToNubrix(out, Service::ORVIKZARP_INTERFACE, message);
}

StatusT ZarpClientIPC::prepareConfigureVideoMsg(CodedOutputStream& out, uint32_t videoFormat, uint32_t videoCodec,
                                                uint32_t videoFrameRate)
{
    OrvikIPCMessages message;
    auto* body = message.mutable_configurevideo();
    // Arguments are set by field name, so the codec standing before the frame rate in the
    // signature has no effect on the message.
    body->set_videoformat(videoFormat);
    body->set_videoframerate(videoFrameRate);
    body->set_videocodec(videoCodec);
    return writeToNubrix(out, Service::ORVIKZARP_INTERFACE, message);
}

StatusT ZarpClientIPC::prepareSendAudioDataMsg(CodedOutputStream& out, uint8_t channel, uint32_t offset,
                                               const char* frameData, uint32_t dataLength, uint64_t timestamp)
{
    OrvikIPCMessages message;
    auto* body = message.mutable_sendaudiodata();
    body->set_channel(channel);
    body->set_offset(offset);
    body->set_datalength(dataLength);
    body->set_timestamp(timestamp);
    // Inline bytes are copied into the message, so frameData must cover dataLength bytes, but only
    // until the call returns. With null the field stays unset while the length is still sent.
    if (frameData)
        body->set_framedata(frameData, dataLength);
    return writeToNubrix(out, Service::ORVIKZARP_INTERFACE, message);
}

StatusT ZarpClientIPC::prepareSendVideoDataMsg(CodedOutputStream& out, uint32_t offset, const char* frameData,
                                               uint32_t dataLength, uint64_t timestamp)
{
    OrvikIPCMessages message;
    auto* body = message.mutable_sendvideodata();
    body->set_offset(offset);
    body->set_datalength(dataLength);
    body->set_timestamp(timestamp);
    if (frameData)
        body->set_framedata(frameData, dataLength);
    return writeToNubrix(out, Service::ORVIKZARP_INTERFACE, message);
}

StatusT ZarpClientIPC::prepareAudioExpectedChannelsMsg(CodedOutputStream& out, uint32_t channels)
{
    OrvikIPCMessages message;
    // Asking for the mutable body marks it present, so a channel count of 0 still yields a message
    // with this body.
    message.mutable_audioexpectedchannels()->set_channels(channels);
    return writeToNubrix(out, Service::ORVIKZARP_INTERFACE, message);
}

void ProgUploadClientIPC::handleMessage(CodedInputStream& in)
{
    OrvikIPCMessagesToClient message;
    parseWholeEnvelope(in, message);
}

// Takes no frame pointer: the message has only the offset, length and frame id, and goes out under
// its own interface number, not the ZARP one.
StatusT ProgUploadClientIPC::prepareSendProgressiveUploadVideoDataMsg(CodedOutputStream& out, uint32_t offset,
                                                                      uint32_t dataLength, uint32_t frameid)
{
    OrvikIPCMessages message;
    auto* body = message.mutable_sendprogressiveuploadvideodata();
    body->set_offset(offset);
    body->set_datalength(dataLength);
    body->set_frameid(frameid);
    return writeToNubrix(out, Service::PROG_UPLOAD_INTERFACE, message);
}

} // namespace OrvikCloud
