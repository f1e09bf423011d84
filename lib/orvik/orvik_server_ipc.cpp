/*
 * Turns datagrams from four IPC interfaces into observer calls and builds the datagrams sent back.
 * On the way in, an envelope is parsed whole, its body is matched against what the interface
 * serves, and a frame's range is checked before its descriptor leaves the caller's vector. The
 * observer then runs synchronously on the caller's thread, while the parsed message is still
 * alive. Talkback is the exception: it only parses and classifies. On the way out, static
 * functions fill one body and write it behind the interface id, needing neither an endpoint object
 * nor an observer. The only state an endpoint keeps is its observer pointer, which it doesn't own
 * and which must be set before receive() can deliver anything.
 */
#include "orvik/orvik_server_ipc.h"

#include <google/protobuf/stubs/common.h>

#include "message_router/peer_buffer.h"
#include "orvik/ipc_envelope.h"
#include "orvik/orvik_ipc_interface.pb.h"
#include "service_common/coded_datagram.h"
#include "service_common/interface_id.h"
#include "util/log.h"

namespace OrvikCloud {

namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

// Steps shared by every endpoint: the observer must be set and the envelope
// must parse to the datagram's end.
bool acceptEnvelope(const void* observer, CodedInputStream& in, OrvikIPCMessages& message)
{
    // The observer comes as a void pointer because the endpoints' observer types are unrelated and
    // only null matters here. Checked first, so without an observer nothing is read from the
    // stream.
    if (!observer) {
        LOG_ERROR_LIMITED << "Orvik ServerIPC obeserver not yet registered!";
        return false;
    }
    // Bytes left over after a valid envelope count as a failure too.
    if (!parseWholeEnvelope(in, message)) {
        LOG_ERROR_LIMITED << "ParseFromCodedStream failed!";
        return false;
    }
    return true;
}

// A frame must come with its bytes: in the descriptor's buffer or inline,
// either holding the range the message names.
bool frameDataPresent(const std::vector<Fd>& fds, uint32_t offset, uint32_t dataLength, const std::string& inline_)
{
    // A valid first descriptor decides alone: if its buffer is too small the frame is refused,
    // even when inline bytes would have been enough. Further descriptors are not looked at.
    if (!fds.empty() && fds.front().valid()) {
        if (descriptorCovers(fds.front().get(), offset, dataLength))
            return true;
        LOG_ERROR_LIMITED << "Frame message names bytes " << offset << "+" << dataLength
                          << " beyond its buffer, dropped";
        return false;
    }
    // Inline bytes are read as a buffer's would be: the range must lie within them.
    if (!inline_.empty() && uint64_t{offset} + dataLength <= inline_.size())
        return true;
    // Reached with no inline bytes, even for a length of 0, or when the range passes their end:
    // offset 4 with length 4 needs 8 bytes, so 6 are refused. The sum above is taken in 64 bits
    // because in 32 an offset of 0xFFFFFFFF plus 2 would wrap to 1 and pass.
    LOG_ERROR_LIMITED << "Frame message without its data (" << inline_.size() << " bytes inline for " << offset << "+"
                      << dataLength << ", no buffer), dropped";
    return false;
}

// The inline bytes when they are the frame's source: with a buffer, they
// were not checked against the range and are not handed on.
const char* inlineBytes(const Fd& descriptor, const std::string& bytes)
{
    // The pointer leads into the parsed message, so it is good only until receive() returns; an
    // observer that needs the bytes longer must copy them. It points at the first inline byte, not
    // at the offset, which the observer gets separately.
    return descriptor.valid() || bytes.empty() ? nullptr : bytes.data();
}

// Converts nothing. It fixes the message type, so the writers below can't send a body meant for
// the other direction.
StatusT writeToClient(CodedOutputStream& out, Service::InterfaceId interface, const OrvikIPCMessagesToClient& message)
{
    return Service::writeInterfaceMessage(out, interface, message);
}

// Fills only the format part of the body; the caller sets the fail type. The monitor video message
// is a different generated type and sets the same fields itself, so a new format field has to be
// added in both places.
void copyFormat(const StreamVideoFormat& format, VideoConfigFail& body)
{
    body.set_framerate(format.frameRate);
    body.set_resolution(format.resolution);
    body.set_codec(format.codec);
    body.set_pixeldepth(format.pixelDepth);
    body.set_interlace(format.interlace);
    body.set_pixelpacking(format.pixelPacking);
    body.set_showframerate(format.showFrameRate);
}

} // namespace

ZarpServerIPC::ZarpServerIPC()
{
    // Ends the process if the protobuf library linked in does not fit the headers this was built
    // with.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

StatusT ZarpServerIPC::receive(CodedInputStream& in, std::vector<Fd>& fds)
{
    OrvikIPCMessages message;
    // From here on the observer is known to be set, and the cases use it without another check.
    if (!acceptEnvelope(mObserver, in, message))
        return STATUS_FAILED;
    // The body is a oneof, so a datagram leads to one observer call at most.
    switch (message.body_case()) {
    case OrvikIPCMessages::kConfigureAudio: {
        const auto& body = message.configureaudio();
        mObserver->onConfigureAudio(body.audiosamplerate(), body.audioformat(), body.audiochannels());
        return STATUS_OK;
    }
    case OrvikIPCMessages::kConfigureVideo: {
        const auto& body = message.configurevideo();
        // All three arguments are uint32_t, so the compiler would not notice codec and frame rate
        // being swapped.
        mObserver->onConfigureVideo(body.videoformat(), body.videocodec(), body.videoframerate());
        return STATUS_OK;
    }
    case OrvikIPCMessages::kSendAudioData: {
        const auto& body = message.sendaudiodata();
        // Must come before the descriptor is taken: a refused frame then leaves the vector as the
        // caller passed it.
        if (!frameDataPresent(fds, body.offset(), body.datalength(), body.framedata()))
            return STATUS_INVALID_PARAMETER;
        // Owned by this scope. The observer gets a reference and may move it out; what it leaves
        // is closed on return.
        Fd descriptor = takeFirstDescriptor(fds);
        // inlineBytes() looks at the descriptor just taken, so it needs the line above to have
        // run. With a buffer it gives null, even if the message had inline bytes as well.
        mObserver->onSendAudioData(descriptor, body.channel(), body.offset(), inlineBytes(descriptor, body.framedata()),
                                   body.datalength(), body.timestamp());
        return STATUS_OK;
    }
    case OrvikIPCMessages::kSendVideoData: {
        const auto& body = message.sendvideodata();
        if (!frameDataPresent(fds, body.offset(), body.datalength(), body.framedata()))
            return STATUS_INVALID_PARAMETER;
        // Same order as for audio: check the range, take the descriptor, then choose the inline
        // bytes.
        Fd descriptor = takeFirstDescriptor(fds);
        mObserver->onSendVideoData(descriptor, body.offset(), inlineBytes(descriptor, body.framedata()),
                                   body.datalength(), body.timestamp());
        return STATUS_OK;
    }
    case OrvikIPCMessages::kAudioExpectedChannels:
        mObserver->onAudioExpectedChannels(message.audioexpectedchannels().channels());
        return STATUS_OK;
    default:
        // Covers an envelope with no body and bodies of other interfaces, such as an RTMP request,
        // since all interfaces share one envelope type.
        return STATUS_INVALID_OPERATION;
    }
}

StatusT ZarpServerIPC::prepareConnectionStatusMsg(CodedOutputStream& out, bool connected)
{
    OrvikIPCMessagesToClient message;
    // The body is selected even for false, which is sent as an empty body: 0x0C 0x12 0x00.
    message.mutable_connectionstatus()->set_connected(connected);
    return writeToClient(out, Service::ORVIKZARP_INTERFACE, message);
}

StatusT ZarpServerIPC::prepareInputFormatRequestMsg(CodedOutputStream& out, uint32_t request)
{
    OrvikIPCMessagesToClient message;
    message.mutable_inputformatrequest()->set_request(request);
    return writeToClient(out, Service::ORVIKZARP_INTERFACE, message);
}

StatusT ZarpServerIPC::prepareVideoConfigFailMsg(CodedOutputStream& out, uint32_t failType,
                                                 const StreamVideoFormat& format)
{
    OrvikIPCMessagesToClient message;
    auto* body = message.mutable_videoconfigfail();
    // Not part of the format, so copyFormat() does not set it.
    body->set_failtype(failType);
    copyFormat(format, *body);
    return writeToClient(out, Service::ORVIKZARP_INTERFACE, message);
}

StatusT ZarpServerIPC::prepareStreamingStatusMsg(CodedOutputStream& out, ZarpRunningStatus status, uint32_t connQuality,
                                                 uint32_t numReceivers)
{
    OrvikIPCMessagesToClient message;
    auto* body = message.mutable_streamingstatus();
    body->set_status(status);
    body->set_connquality(connQuality);
    body->set_numreceivers(numReceivers);
    return writeToClient(out, Service::ORVIKZARP_INTERFACE, message);
}

StatusT ZarpServerIPC::prepareMonitorAudioReceiveMsg(CodedOutputStream& out, uint32_t size, uint32_t channel,
                                                     uint32_t timestamp, uint32_t sampleRate, uint32_t encodingFormat,
                                                     bool isConnected, const char* frameData)
{
    OrvikIPCMessagesToClient message;
    auto* body = message.mutable_monitoraudioreceive();
    // Sent whether or not bytes follow, so the receiver knows the frame's length when it travels
    // as a descriptor.
    body->set_size(size);
    body->set_channel(channel);
    body->set_timestamp(timestamp);
    body->set_samplerate(sampleRate);
    body->set_encodingformat(encodingFormat);
    body->set_isconnected(isConnected);
    // A non-null pointer must have at least size readable bytes, because that many are copied into
    // the message.
    if (frameData)
        body->set_framedata(frameData, size);
    const StatusT status = writeToClient(out, Service::ORVIKZARP_INTERFACE, message);
    // The failure is logged and also returned, so the caller still has to handle it.
    if (status != STATUS_OK)
        LOG_ERROR_LIMITED << "Failed to perform SerializeToCodedStream for prepareMonitorAudioReceiveMsg!";
    return status;
}

StatusT ZarpServerIPC::prepareMonitorVideoReceiveMsg(CodedOutputStream& out, uint32_t size, uint32_t timestamp,
                                                     const StreamVideoFormat& format, bool isConnected,
                                                     const char* frameData)
{
    OrvikIPCMessagesToClient message;
    auto* body = message.mutable_monitorvideoreceive();
    body->set_size(size);
    body->set_timestamp(timestamp);
    body->set_framerate(format.frameRate);
    body->set_resolution(format.resolution);
    body->set_codec(format.codec);
    body->set_pixeldepth(format.pixelDepth);
    body->set_interlace(format.interlace);
    body->set_pixelpacking(format.pixelPacking);
    body->set_isconnected(isConnected);
    if (frameData)
        body->set_framedata(frameData, size);
    // Setting this after the frame bytes does not change the wire, as the generated code writes
    // fields by number.
    body->set_showframerate(format.showFrameRate);
    const StatusT status = writeToClient(out, Service::ORVIKZARP_INTERFACE, message);
    if (status != STATUS_OK)
        LOG_ERROR_LIMITED << "Failed to perform SerializeToCodedStream for prepareMonitorVideoReceiveMsg!";
    return status;
}

RtmpInfoServerIPC::RtmpInfoServerIPC()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

// The descriptors are ignored and stay with the caller, even on success.
StatusT RtmpInfoServerIPC::receive(CodedInputStream& in, std::vector<Fd>&)
{
    OrvikIPCMessages message;
    if (!acceptEnvelope(mObserver, in, message))
        return STATUS_FAILED;
    // An envelope without a body ends here too.
    if (message.body_case() != OrvikIPCMessages::kRtmpInfoRequest)
        return STATUS_INVALID_OPERATION;
    mObserver->onRtmpInfoRequest();
    return STATUS_OK;
}

StatusT RtmpInfoServerIPC::prepareRtmpInfoMsg(CodedOutputStream& out, const std::string& url, const std::string& key)
{
    OrvikIPCMessagesToClient message;
    // Selects the body even if both strings are empty. The receiver then gets an RTMP answer with
    // an empty URL and key, not silence.
    auto* body = message.mutable_rtmpinfo();
    body->set_url(url);
    body->set_key(key);
    return writeToClient(out, Service::ORVIKRTMP_INTERFACE, message);
}

TalkbackServerIPC::TalkbackServerIPC()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

StatusT TalkbackServerIPC::receive(CodedInputStream& in, std::vector<Fd>&)
{
    OrvikIPCMessages message;
    // Talkback needs no switch on this side and so no observer: a whole
    // envelope is accepted silently, nothing to do.
    if (!parseWholeEnvelope(in, message)) {
        LOG_ERROR_LIMITED << "ParseFromCodedStream failed!";
        return STATUS_FAILED;
    }
    // Both results follow a complete parse; they only tell the caller whether the body belongs to
    // this interface.
    return message.body_case() == OrvikIPCMessages::kOnTalkbackEnabled ? STATUS_OK : STATUS_INVALID_OPERATION;
}

StatusT TalkbackServerIPC::prepareConnectionStatusMsg(CodedOutputStream& out, bool connected)
{
    OrvikIPCMessagesToClient message;
    message.mutable_connectionstatus()->set_connected(connected);
    // Same body as the ZARP status; only the interface id in front tells them apart, 0x0E here
    // against 0x0C there.
    return writeToClient(out, Service::ORVIKTALKBACK_INTERFACE, message);
}

StatusT TalkbackServerIPC::prepareOnTalkbackReceiveMsg(CodedOutputStream& out, uint32_t size, uint32_t sampleRate,
                                                       uint32_t encodingFormat, uint32_t seqId, bool isConnected)
{
    OrvikIPCMessagesToClient message;
    // Only describes the audio. No field here holds its bytes.
    auto* body = message.mutable_ontalkbackreceive();
    body->set_size(size);
    body->set_samplerate(sampleRate);
    body->set_encodingformat(encodingFormat);
    body->set_seqid(seqId);
    body->set_isconnected(isConnected);
    return writeToClient(out, Service::ORVIKTALKBACK_INTERFACE, message);
}

ProgUploadServerIPC::ProgUploadServerIPC()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

StatusT ProgUploadServerIPC::receive(CodedInputStream& in, std::vector<Fd>& fds)
{
    OrvikIPCMessages message;
    if (!acceptEnvelope(mObserver, in, message))
        return STATUS_FAILED;
    if (message.body_case() != OrvikIPCMessages::kSendProgressiveUploadVideoData)
        return STATUS_INVALID_OPERATION;
    const auto& body = message.sendprogressiveuploadvideodata();
    // The empty string stands for "no inline bytes", so only a valid descriptor that covers the
    // range passes. A frame of length 0 without a descriptor is refused as well.
    if (!frameDataPresent(fds, body.offset(), body.datalength(), std::string()))
        return STATUS_INVALID_PARAMETER;
    Fd descriptor = takeFirstDescriptor(fds);
    // Three uint32_t values in a row: offset, length, then frame id.
    mObserver->onSendProgressiveUploadVideoData(descriptor, body.offset(), body.datalength(), body.frameid());
    return STATUS_OK;
}

} // namespace OrvikCloud
