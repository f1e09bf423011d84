#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>

#include "gst_pipeline/gst_ptr.h"
#include "util/fd.h"

// The co-processor's input buffers, each mapped once for reading and the
// mapping kept while the buffer comes round again: the firmware fills a
// fixed ring of buffers and names one with a fresh descriptor in every
// message, and mapping and unmapping each block costs an munmap, with its TLB
// shootdown on every core the program runs on, per block.
//
//   DmaMappings mappings(16);
//   GstPtr<GstBuffer> block = mappings.wrap(descriptor, bytes, offset);
//
// A buffer is known by its file (device and inode), whichever descriptor
// names it. Its mapping is made through a description of our own where the
// file can be opened again (a memfd, a file), so that the descriptor that
// came with the message can still be closed and, for the sender, the buffer
// is back when GStreamer is done with the block, as before; where it cannot
// (a DMA buffer of the driver), through a duplicate of the descriptor.
// Mappings go, least recently used first, when more buffers than the
// capacity have come round, and all at once with clear(); a block still in
// the pipeline keeps its mapping until GStreamer frees it.
//
// Threads: wrap() and clear() may be called from any thread; blocks may be
// freed on any thread.
class DmaMappings {
public:
    explicit DmaMappings(size_t capacity);
    ~DmaMappings();
    DmaMappings(const DmaMappings&) = delete;
    DmaMappings& operator=(const DmaMappings&) = delete;

    // A read-only buffer whose one memory is bytes [offset, offset + length)
    // of the buffer behind the descriptor, without a copy. The block takes the
    // descriptor and closes it when GStreamer frees the block (the descriptor
    // is left invalid). Null on failure, the descriptor kept: a zero length,
    // a range (summed in 64 bits) beyond the buffer's real size, a
    // descriptor that is no buffer, or a failed mapping (logged).
    // `status` is the descriptor's, taken by the caller (who checks its
    // sizes with it too).
    GstPtr<GstBuffer> wrap(Fd& descriptor, const struct stat& status, uint32_t length, uint32_t offset);

    // Lets every mapping go once no block uses it any more.
    void clear();

    // Buffers whose mappings are kept.
    size_t size() const;

private:
    struct Mapping;

    std::shared_ptr<Mapping> find(int descriptor, dev_t device, ino_t inode, uint64_t size);

    const size_t mCapacity;
    mutable std::mutex mMutex; // guards mMappings
    std::list<std::shared_ptr<Mapping>> mMappings; // most recently used first
};
