/*
 * Gets at a range of bytes behind a descriptor whose other holders may still resize it.
 * sizeIsFixed() picks the way: a buffer that cannot shrink is mapped, and others are read into
 * private memory, because touching a mapped page past a shrunk end raises SIGBUS.
 * copyFromDescriptor() fills the caller's memory, while PeerBytes keeps the mapping or the copy
 * until it is taken.
 */
#include "message_router/peer_buffer.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "message_router/message_router.h"

bool descriptorCovers(int fd, uint64_t offset, uint64_t length)
{
    uint64_t size = 0;
    if (fd < 0 || !dmabufSize(fd, size))
        return false;
    // Comparing with the room left avoids offset + length, which could wrap: with size 4096 and
    // offset 4000, 96 bytes fit and 200 do not.
    return offset <= size && length <= size - offset;
}

bool sizeIsFixed(int fd)
{
    // Files that cannot carry seals fail here and are judged by filesystem type instead; a dma-buf
    // cannot be resized.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals >= 0)
        return (seals & F_SEAL_SHRINK) != 0;
    struct statfs filesystem { };
    return fstatfs(fd, &filesystem) == 0 && filesystem.f_type == DMA_BUF_MAGIC;
}

bool bytesAreFixed(int fd)
{
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals >= 0)
        return (seals & F_SEAL_SHRINK) != 0 && (seals & F_SEAL_WRITE) != 0;
    struct statfs filesystem { };
    return fstatfs(fd, &filesystem) == 0 && filesystem.f_type == DMA_BUF_MAGIC;
}

namespace {

bool rangeIsSane(int fd, uint64_t offset, size_t length)
{
    return fd >= 0 && length != 0 && offset <= uint64_t(INT64_MAX) - length;
}

// pread until `length` bytes are in; false at an end (or a shrink) before.
bool readFully(int fd, uint64_t offset, uint8_t* out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // pread may return less than asked: after 60 of 100 bytes, the next call wants 40 from 60
        // further on.
        const ssize_t got = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (got > 0)
            done += static_cast<size_t>(got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

} // namespace

bool copyFromDescriptor(int fd, uint64_t offset, void* out, size_t length)
{
    if (!rangeIsSane(fd, offset, length))
        return false;
    if (!sizeIsFixed(fd))
        return readFully(fd, offset, static_cast<uint8_t*>(out), length);
    // Mapping a memfd past its end can succeed, and the memcpy would then raise SIGBUS.
    if (!descriptorCovers(fd, offset, length))
        return false;
    MMapAligned mapping(fd, static_cast<off_t>(offset), length, PROT_READ, MAP_SHARED);
    if (!mapping.valid())
        return false;
    std::memcpy(out, mapping.payload(), length);
    return true;
}

PeerBytes PeerBytes::read(int fd, uint64_t offset, size_t length)
{
    PeerBytes bytes;
    if (!rangeIsSane(fd, offset, length) || !descriptorCovers(fd, offset, length))
        return bytes;
    if (sizeIsFixed(fd)) {
        bytes.mMapping = MMapAligned(fd, static_cast<off_t>(offset), length, PROT_READ, MAP_SHARED);
        bytes.mValid = bytes.mMapping.valid();
    } else {
        // The coverage check bounds this allocation by the buffer's size. The buffer may still
        // shrink before the read ends, and the partial copy is then dropped.
        bytes.mCopy.resize(length);
        bytes.mValid = readFully(fd, offset, bytes.mCopy.data(), length);
        if (!bytes.mValid)
            bytes.mCopy = {};
    }
    if (bytes.mValid)
        bytes.mSize = length;
    return bytes;
}

const uint8_t* PeerBytes::data() const
{
    if (!mValid)
        return nullptr;
    return mMapping.valid() ? static_cast<const uint8_t*>(mMapping.payload()) : mCopy.data();
}

// Holds bytes only if read() mapped them; either way data() returns null from now on.
MMapAligned PeerBytes::takeMapping()
{
    mValid = false;
    mSize = 0;
    return std::move(mMapping);
}

std::vector<uint8_t> PeerBytes::takeCopy()
{
    mValid = false;
    mSize = 0;
    return std::move(mCopy);
}
