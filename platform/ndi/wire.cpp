/*
 * Frames messages for a stream socket, puts them back together on the other side and checks them
 * before use. MessageBuilder leaves the length at zero until finish(), MessageReader keeps a
 * partly read header or body between calls, and frameFits compares the lengths a message states
 * with the bytes it has. The reader checks only the length limit, so frameFits has to pass before
 * a frame's fields are used to find its data.
 */
#include "wire.h"

#include "packet.h"
#include "Processing.NDI.Lib.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace Ndi {

MessageBuilder::MessageBuilder(MessageType type, size_t bodyCapacity)
    : mBytes(std::make_shared<std::vector<uint8_t>>())
{
    mBytes->reserve(sizeof(MessageHeader) + bodyCapacity);
    const MessageHeader header{static_cast<uint32_t>(type), 0};
    append(&header, sizeof header);
}

void MessageBuilder::append(const void* data, size_t size)
{
    if (size)
        std::memcpy(grow(size), data, size);
}

// The pointer holds until an append() or grow() that exceeds the reserved capacity, which moves
// the bytes.
uint8_t* MessageBuilder::grow(size_t size)
{
    const size_t offset = mBytes->size();
    mBytes->resize(offset + size);
    return mBytes->data() + offset;
}

// Gives the bytes away: the builder holds none afterwards, so size(), at() and append() must not
// follow.
Message MessageBuilder::finish()
{
    const uint32_t length = static_cast<uint32_t>(mBytes->size() - sizeof(MessageHeader));
    std::memcpy(mBytes->data() + offsetof(MessageHeader, length), &length, sizeof length);
    return std::move(mBytes);
}

MessageReader::Result MessageReader::readFrom(int fd, std::vector<Received>& out)
{
    for (;;) {
        uint8_t* target;
        size_t wanted;
        if (mHeaderFill < sizeof mHeader) {
            target = reinterpret_cast<uint8_t*>(&mHeader) + mHeaderFill;
            wanted = sizeof mHeader - mHeaderFill;
        } else {
            target = mBody.get() + mBodyFill;
            wanted = mHeader.length - mBodyFill;
        }
        ssize_t got = 0;
        if (wanted > 0) {
            got = recv(fd, target, wanted, MSG_DONTWAIT);
            // A peer that closes partway through a message ends here too; messages already in out
            // stay valid.
            if (got == 0)
                return kClosed;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? kMore : kBroken;
            }
        }
        if (mHeaderFill < sizeof mHeader) {
            mHeaderFill += static_cast<size_t>(got);
            if (mHeaderFill < sizeof mHeader)
                continue;
            // Checked before the allocation, so a stated length cannot reserve more than the
            // limit.
            if (mHeader.length > mMaxLength)
                return kBroken;
            // One byte more than asked so that an empty body is a valid block.
            mBody.reset(static_cast<uint8_t*>(std::malloc(mHeader.length + 1)));
            if (!mBody)
                return kBroken;
            mBodyFill = 0;
        } else {
            mBodyFill += static_cast<size_t>(got);
        }
        // Reached in the same pass as the header, so a message of length 0, such as a key-frame
        // request, is complete at once.
        if (mHeaderFill == sizeof mHeader && mBodyFill == mHeader.length) {
            out.push_back(Received{static_cast<MessageType>(mHeader.type), std::move(mBody), mHeader.length});
            mHeaderFill = 0;
            mBodyFill = 0;
        }
    }
}

namespace {

// Makes no length check, so bodyFits has to come first, as it does in frameFits.
template <class Body>
Body fixedFields(const Received& message)
{
    Body body;
    std::memcpy(&body, message.body.get(), sizeof body);
    return body;
}

template <class Body>
bool bodyFits(const Received& message)
{
    if (message.length < sizeof(Body))
        return false;
    const Body body = fixedFields<Body>(message);
    // Summed in 64 bits, as two 32-bit lengths could wrap and match. A VideoBody takes 56 bytes,
    // so 10 bytes of metadata and 100 of data need a length of 166, with the zero at byte 65.
    return uint64_t{sizeof(Body)} + body.metadataLength + body.dataLength == message.length
        && (body.metadataLength == 0 || message.body.get()[sizeof(Body) + body.metadataLength - 1] == 0);
}

// Compressed data is read as far as it was carried; raw pictures and
// planar sound are read at their strides, so those must stay within it.
bool videoDataFits(const VideoBody& body)
{
    if (isCompressedVideo(body.fourcc))
        return true;
    const size_t size = rawVideoSize(body.fourcc, body.xres, body.yres, body.strideOrSize);
    return size > 0 && size <= body.dataLength;
}

bool audioDataFits(const AudioBody& body)
{
    if (body.fourcc != NDIlib_FourCC_audio_type_FLTp)
        return true;
    if (body.channels < 0 || body.samples < 0 || body.strideOrSize < 0)
        return false;
    // With 1024 samples a plane needs 4096 bytes; at that stride two channels need 8192 bytes of
    // data.
    const uint64_t stride = static_cast<uint32_t>(body.strideOrSize);
    return uint64_t{static_cast<uint32_t>(body.samples)} * sizeof(float) <= stride
        && stride * static_cast<uint32_t>(body.channels) <= body.dataLength;
}

} // namespace

bool frameFits(const Received& message)
{
    switch (message.type) {
    case MessageType::kVideo:
        return bodyFits<VideoBody>(message) && videoDataFits(fixedFields<VideoBody>(message));
    case MessageType::kAudio:
        return bodyFits<AudioBody>(message) && audioDataFits(fixedFields<AudioBody>(message));
    case MessageType::kMetadata:
        return message.length >= sizeof(MetadataBody);
    default:
        return false;
    }
}

bool writeAll(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE; after a
        // partial send the loop goes on with the rest.
        const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

} // namespace Ndi
