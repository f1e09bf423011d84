/*
 * Sends datagrams to one peer and fills the DMA-heap buffers that travel beside them. A handler
 * with a payload, such as the talkback one, looks up the heap path, copies the payload into a new
 * buffer and sends that buffer's descriptor with a short message describing it. The send functions
 * return their status, and a caller that will not act on it hands it to checkSent.
 */
#include "peer_send.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <variant>

#include "common/dmabuf_heap.h"
#include "util/log.h"
#include "util/os/mmap.h"

namespace Nubrix {

StatusT sendCoded(Connection& connection, const Service::CodedWriter& writer)
{
    return connection.send(
        [&writer](void* buffer, size_t& size) { return Service::writeCodedDatagram(buffer, size, writer); });
}

StatusT sendCodedWithFd(Connection& connection, const Service::CodedWriter& writer, int fd)
{
    std::array<uint8_t, 256> buffer;
    size_t size = buffer.size();
    // `size` goes in as the room available and comes back as the datagram's length, which is what
    // gets sent below.
    const StatusT written = Service::writeCodedDatagram(buffer.data(), size, writer);
    if (written != STATUS_OK)
        return written;
    const StatusT sent = connection.sendWithFds({fd}, buffer.data(), size);
    if (sent != STATUS_OK)
        LOG_ERROR_LIMITED << "Error sending message:" << sent;
    return sent;
}

void checkSent(StatusT status)
{
    if (status == STATUS_OK)
        return;
    // STATUS_DISCONNECTED is ENOTCONN's number.
    if (status == EPIPE || status == ECONNRESET || status == STATUS_DISCONNECTED
        || status == STATUS_INVALID_OPERATION) {
        LOG_DEBUG << "Nothing sent to a peer that has gone: " << statusName(status);
        return;
    }
    // The framework's err_code line, through the service's one limiter.
    static LogRateLimit limit;
    // Verbosity is tested first, so a line that would not be printed does not count against the
    // limiter.
    uint64_t held = 0;
    if (Syslog::verbosity > 2 && Syslog::allowLimited(limit, held, 3, VELTRA_SOURCE_PATH, __LINE__))
        logOutput(3, "[%s:%d] err_code = %u (%s)%s\n", VELTRA_SOURCE_PATH, __LINE__, status, statusName(status),
                  heldBackNote(held).c_str());
}

std::optional<std::string> codecOutputHeap()
{
    DmabufHeapResult heap = findDmabufHeap("codec_output");
    if (const auto* path = std::get_if<std::filesystem::path>(&heap))
        return path->string();
    LOG_ERROR_LIMITED << "Heap for IPC failed";
    return std::nullopt;
}

Fd copyToHeapBuffer(const std::string& heapPath, const uint8_t* header, size_t headerLength, const void* payload,
                    size_t payloadLength)
{
    const size_t length = headerLength + payloadLength;
    auto allocated = allocateDmaHeap(heapPath, length, 3);
    if (!allocated.second) {
        LOG_ERROR_LIMITED << "Could not allocate buffer";
        return Fd();
    }
    // The mapping must be shared: the bytes then land in the buffer the peer reaches through the
    // descriptor, where a private mapping would keep them in this process.
    MMapAligned mapping(allocated.first.get(), 0, length, PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!mapping.valid()) {
        LOG_ERROR_LIMITED << "Failed to map";
        return Fd();
    }
    auto* out = static_cast<uint8_t*>(mapping.payload());
    // A caller without a header may pass null and 0, and memcpy must not be given a null pointer
    // even for no bytes. With a 7-byte header and a 512-byte payload, the buffer is 519 bytes and
    // the payload starts at offset 7.
    if (headerLength)
        memcpy(out, header, headerLength);
    memcpy(out + headerLength, payload, payloadLength);
    // A member of a local pair is not moved implicitly on return, so the move is spelled out.
    return std::move(allocated.first);
}

} // namespace Nubrix
