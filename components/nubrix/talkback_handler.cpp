/*
 * Relays the gateway's connection state and talkback audio to one peer. Construction hooks the
 * handler into the gateway and sends the present state at once; later changes and audio frames
 * arrive as gateway calls. Each frame is checked, given an ADTS header, copied into a new heap
 * buffer and announced in a message that carries the descriptor. A frame that fails a step is
 * dropped, and the next one starts afresh.
 */
#include "talkback_handler.h"

#include "orvik/adts_header.h"
#include "util/log.h"
#include "zarp/flat/zarp_flat_types.h"

namespace Nubrix {

TalkbackHandler::TalkbackHandler(std::shared_ptr<Connection> connection, OrvikGateway& gateway,
                                 TalkbackHandler*& holder)
    : mConnection(std::move(connection)),
      mGateway(gateway),
      mHolder(holder),
      mHeapPath(codecOutputHeap().value_or(std::string()))
{
    mIpc.setObserver(this);
    mGateway.registerConnectionStateObserver(this);
    mGateway.setTalkbackReceiveObserver(this);
    mHolder = this;
    // Read after registering, so a change that falls in between still reaches the observer; the
    // peer may then hear the same state twice.
    const bool connected = mGateway.isConnected();
    checkSent(sendCoded(*mConnection, [connected](google::protobuf::io::CodedOutputStream& out) {
        return OrvikCloud::TalkbackServerIPC::prepareConnectionStatusMsg(out, connected);
    }));
}

TalkbackHandler::~TalkbackHandler()
{
    mGateway.deregisterConnectionStateObserver(this);
    // If handler A is followed by handler B, the record names B. When A goes it leaves the
    // receiver alone, and B keeps getting audio; clearing it unconditionally would silence B.
    if (mHolder == this) {
        mGateway.setTalkbackReceiveObserver(nullptr);
        mHolder = nullptr;
    }
}

StatusT TalkbackHandler::receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds)
{
    return mIpc.receive(in, fds);
}

void TalkbackHandler::onZarpLiveConnectionStateChanged(bool connected)
{
    checkSent(sendCoded(*mConnection, [connected](google::protobuf::io::CodedOutputStream& out) {
        return OrvikCloud::TalkbackServerIPC::prepareConnectionStatusMsg(out, connected);
    }));
}

void TalkbackHandler::onTalkbackReceive(const ZARP_stream* stream, bool isConnected)
{
    if (!stream)
        return;
    // The format is read and the payload copied further down, so both pointers must be set. An
    // empty frame has nothing to play and is refused too.
    if (!stream->audioFormat || !stream->payload || stream->payloadSize == 0) {
        LOG_ERROR_LIMITED << "Unexpected input format"
                          << " rxStream: " << stream << " audioFormatStruSize:" << stream->audioFormatStruSize
                          << " audioFormat:" << stream->audioFormat << " payloadSize:" << stream->payloadSize
                          << " payload:" << stream->payload;
        return;
    }
    uint8_t header[kAdtsHeaderSize];
    // The ADTS length field has 13 bits and counts the header as well, so a frame above 8191 bytes
    // in total cannot be described.
    if (!writeAdtsHeader(header, 48000, 2, stream->payloadSize)) {
        LOG_ERROR_LIMITED << "Talkback frame of " << stream->payloadSize << " bytes cannot be framed";
        return;
    }
    Fd buffer = copyToHeapBuffer(mHeapPath, header, sizeof header, stream->payload, stream->payloadSize);
    if (!buffer.valid())
        return;
    // The size told to the peer covers header and payload, the whole filled length of the buffer.
    const uint32_t size = static_cast<uint32_t>(stream->payloadSize + sizeof header);
    const uint32_t sampleRate = stream->audioFormat->sampleRate;
    const uint32_t encoding = stream->audioFormat->encodingFormat;
    const uint32_t sequence = stream->streamIndex;
    // Only the descriptor's number is passed on; `buffer` keeps owning it until the send has
    // returned.
    checkSent(sendCodedWithFd(
        *mConnection,
        [&](google::protobuf::io::CodedOutputStream& out) {
            return OrvikCloud::TalkbackServerIPC::prepareOnTalkbackReceiveMsg(out, size, sampleRate, encoding, sequence,
                                                                              isConnected);
        },
        buffer.get()));
}

} // namespace Nubrix
