#include "orvik/ipc_envelope.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "message_router/message_router.h"
#include "util/os/mmap.h"

namespace OrvikCloud {

bool parseWholeEnvelope(google::protobuf::io::CodedInputStream& in, google::protobuf::MessageLite& message)
{
    if (!message.ParseFromCodedStream(&in))
        return false;
    // A parse stops at a zero or end-group tag as at the end: only one that
    // reached the end of the datagram took all of it, the tag's byte too.
    const void* rest = nullptr;
    int restSize = 0;
    return in.ConsumedEntireMessage() && !in.GetDirectBufferPointer(&rest, &restSize);
}

Fd takeFirstDescriptor(std::vector<Fd>& fds)
{
    if (fds.empty())
        return Fd();
    return std::move(fds.front());
}

bool descriptorCovers(int fd, uint64_t offset, uint64_t length)
{
    uint64_t size = 0;
    if (fd < 0 || !dmabufSize(fd, size))
        return false;
    return offset <= size && length <= size - offset;
}

bool copyFromDescriptor(int fd, uint64_t offset, void* out, size_t length)
{
    if (fd < 0 || length == 0 || offset > uint64_t(INT64_MAX) - length)
        return false;
    auto* bytes = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < length) {
        const ssize_t got = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == EINVAL && done == 0) {
            break; // no read on this kind of descriptor: a DMA buffer
        } else {
            return false; // the buffer ends (or shrank) before the bytes
        }
    }
    if (done == length)
        return true;
    if (!descriptorCovers(fd, offset, length))
        return false;
    MMapAligned mapping(fd, static_cast<off_t>(offset), length, PROT_READ, MAP_SHARED);
    if (!mapping.valid())
        return false;
    std::memcpy(out, mapping.payload(), length);
    return true;
}

} // namespace OrvikCloud
