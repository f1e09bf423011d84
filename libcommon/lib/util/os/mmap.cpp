/*
 * Maps file ranges that need not start on a page boundary, and prepares large buffers for huge
 * pages. For a mapping, mBase alone tells whether there is one: construction sets it, moves hand
 * it over and unmap() clears it. The lengths and offset are meaningful only beside a valid base.
 */
#include "util/os/mmap.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "util/log.h"

size_t pageSize()
{
    static const size_t size = [] {
        const long answer = sysconf(_SC_PAGESIZE);
        return answer > 0 ? static_cast<size_t>(answer) : size_t{1};
    }();
    return size;
}

MMapAligned::MMapAligned(int fd, off_t offset, size_t length, int protection, int flags)
{
    // mmap wants a page-aligned offset. With 4096-byte pages, offset 5000 and length 100 map 1004
    // bytes from 4096, with the payload 904 bytes in.
    const size_t page = pageSize();
    mPayloadOffset = static_cast<size_t>(offset) % page;
    mMappedLength = mPayloadOffset + length;
    mPayloadLength = length;
    mBase = mmap(nullptr, mMappedLength, protection, flags, fd, offset - static_cast<off_t>(mPayloadOffset));
    if (mBase == MAP_FAILED)
        logMmapFailure(errno);
}

MMapAligned::~MMapAligned()
{
    unmap();
}

MMapAligned::MMapAligned(MMapAligned&& other) noexcept
    : mBase(std::exchange(other.mBase, MAP_FAILED)),
      mMappedLength(other.mMappedLength),
      mKeep(other.mKeep),
      mPayloadOffset(other.mPayloadOffset),
      mPayloadLength(other.mPayloadLength)
{ }

MMapAligned& MMapAligned::operator=(MMapAligned&& other) noexcept
{
    if (this != &other) {
        // Releases the mapping held so far under its own keep flag, before that flag is
        // overwritten.
        unmap();
        mBase = std::exchange(other.mBase, MAP_FAILED);
        mMappedLength = other.mMappedLength;
        mKeep = other.mKeep;
        mPayloadOffset = other.mPayloadOffset;
        mPayloadLength = other.mPayloadLength;
    }
    return *this;
}

void MMapAligned::unmap()
{
    if (mBase != MAP_FAILED && !mKeep)
        munmap(mBase, mMappedLength);
    mBase = MAP_FAILED;
}

void logMmapFailure(int error)
{
    LOG_ERROR << "Failed to mmap: " << error << ": " << strerror(error);
}

void reserveLargeBuffer(std::vector<uint8_t>& buffer, size_t size)
{
    if (buffer.capacity() >= size)
        return;
    std::vector<uint8_t> fresh;
    fresh.reserve(size);
    // Only whole huge pages inside the buffer, before any of it is touched.
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(fresh.data());
    // Rounds the start up and the end down: 8 MiB starting at 3 MiB gives 4 to 10 MiB, three huge
    // pages. A buffer holding no whole one skips the advice.
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (last > first)
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    buffer = std::move(fresh);
}
