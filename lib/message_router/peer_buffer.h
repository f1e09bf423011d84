#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/os/mmap.h"

// Reading the bytes of a buffer that another program handed over by
// descriptor. A mapping faults (SIGBUS) at the first access past the end of
// a memfd that its sender has since shrunk, however large the buffer was
// when its size was checked; a sender that keeps the descriptor can do so at
// any moment. So a peer's buffer is mapped only when its size cannot change
// (a DMA buffer, or a memfd sealed against shrinking) and is read with pread
// otherwise, where a shrink only makes the read come up short.
//
//   PeerBytes frame = PeerBytes::read(fd, offset, length);
//   if (!frame.valid())
//       ... drop the frame: the buffer does not hold the bytes (any more)
//   scan(frame.data(), frame.size());

// Whether the buffer behind the descriptor holds `length` bytes from
// `offset`; false for a descriptor whose size cannot be learnt.
bool descriptorCovers(int fd, uint64_t offset, uint64_t length);

// Whether the size of the buffer behind the descriptor is fixed for its
// life: a DMA buffer, or a memfd sealed against shrinking (F_SEAL_SHRINK).
// Only such a buffer is safe to map.
bool sizeIsFixed(int fd);

// Whether the bytes of the buffer behind the descriptor are fixed for its
// life as well as its size, so that what is read of it now is what any
// later reader reads: a memfd sealed against shrinking and writing
// (F_SEAL_SHRINK and F_SEAL_WRITE), or a DMA buffer, which only the
// device's own hardware path writes. A sender that keeps a memfd sealed at
// its size alone may write over the bytes at any moment.
bool bytesAreFixed(int fd);

// Copies `length` bytes at `offset` of the buffer behind the descriptor into
// `out`, as they are at the call: read with pread, or through a mapping when
// the buffer's size is fixed (a DMA buffer has no read). False, without a
// log, for a zero length or a buffer that does not hold the bytes, also when
// it shrank during the read.
bool copyFromDescriptor(int fd, uint64_t offset, void* out, size_t length);

// The bytes offset .. offset + length of a peer's buffer: mapped read-only
// and shared when the buffer's size is fixed, otherwise a private copy.
class PeerBytes {
public:
    PeerBytes() = default;

    // Not valid() for a zero length, a buffer that does not hold the range
    // (also when it shrank while being copied), or a failed mapping (logged
    // by the mapping).
    static PeerBytes read(int fd, uint64_t offset, size_t length);

    bool valid() const { return mValid; }
    bool mapped() const { return mMapping.valid(); }
    const uint8_t* data() const;
    size_t size() const { return mSize; }

    // The parts, moved out; the object is empty afterwards.
    MMapAligned takeMapping();
    std::vector<uint8_t> takeCopy();

private:
    MMapAligned mMapping;
    std::vector<uint8_t> mCopy;
    size_t mSize = 0;
    bool mValid = false;
};
