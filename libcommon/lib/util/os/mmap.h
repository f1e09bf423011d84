#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <sys/types.h>
#include <vector>

// The system page size, asked once per process.
size_t pageSize();

// A mapping of a descriptor at an arbitrary byte offset: the mapping starts
// at the page boundary below the offset and the payload follows inside it.
class MMapAligned {
public:
    MMapAligned() = default;
    MMapAligned(int fd, off_t offset, size_t length, int protection, int flags);
    ~MMapAligned();

    MMapAligned(MMapAligned&& other) noexcept;
    MMapAligned& operator=(MMapAligned&& other) noexcept;
    MMapAligned(const MMapAligned&) = delete;
    MMapAligned& operator=(const MMapAligned&) = delete;

    bool valid() const { return mBase != MAP_FAILED; }
    void* base() const { return mBase; }
    size_t mappedLength() const { return mMappedLength; }
    size_t payloadOffset() const { return mPayloadOffset; }
    size_t payloadLength() const { return mPayloadLength; }
    void* payload() const { return valid() ? static_cast<char*>(mBase) + mPayloadOffset : nullptr; }

    // When set, destruction leaves the mapping in place.
    void setKeep(bool keep) { mKeep = keep; }
    bool keep() const { return mKeep; }

private:
    void unmap();

    void* mBase = MAP_FAILED;
    size_t mMappedLength = 0;
    bool mKeep = false;
    size_t mPayloadOffset = 0;
    size_t mPayloadLength = 0;
};

void logMmapFailure(int error);

// Makes `buffer` able to hold `size` bytes without growing, giving up its old
// bytes when it has to grow, in memory the kernel may back with huge pages
// (where it offers them for memory asked for them). A large buffer that is
// filled and then read end to end, a chunk of a file streamed through TLS,
// then costs a TLB miss every 2 MiB instead of every 4 KiB, which is most of
// the cost of reading it under a hypervisor.
void reserveLargeBuffer(std::vector<uint8_t>& buffer, size_t size);
