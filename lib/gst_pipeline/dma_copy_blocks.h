#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gst_pipeline/gst_ptr.h"

// The DMA-heap blocks that a sink copies data into before handing it to the
// co-processor, kept for the next copy once the co-processor has released
// them. Each block is mapped once, when it is made, and stays mapped until it
// is gone for good (not taken back, or the blocks dropped): a fresh block for
// every frame costs an mmap and an munmap, and every munmap a TLB shootdown on
// every core the program runs on.
//
//   DmaCopyBlocks blocks;
//   GstPtr<GstBuffer> copy = blocks.copy(allocator, frame, stats.alloc, stats.cp);
//   ... hand copy over; once released:
//   blocks.takeBack(std::move(copy));
//
// A block holds whole pages; its one memory is resized to the data it holds,
// so its size and offset read as those of a block made for it. A copy
// carries no times, flags or metas.
//
// Threads: copy() and takeBack() may be called from any thread.
class DmaCopyBlocks {
public:
    DmaCopyBlocks() = default;
    ~DmaCopyBlocks();
    DmaCopyBlocks(const DmaCopyBlocks&) = delete;
    DmaCopyBlocks& operator=(const DmaCopyBlocks&) = delete;

    // A block holding the buffer's bytes, its one memory DMA-buffer memory.
    // Counts a block taken (allocated) and the copy; null on failure, logged:
    // "unable to allocate alternate buffer" (no allocator), "failed to alloc
    // <size>", "Failed to map buffer", "Failed to copy into dma-buf", "Sink
    // made non-dmabuf".
    GstPtr<GstBuffer> copy(GstAllocator* allocator, GstBuffer* buffer, std::atomic<uint32_t>& allocated,
                           std::atomic<uint32_t>& copied);

    // Keeps a block made by copy() for a later copy when nothing else holds
    // it; anything else is simply dropped.
    void takeBack(GstPtr<GstBuffer> buffer);

    // Blocks kept for reuse.
    size_t spareCount() const;

private:
    GstPtr<GstBuffer> spareOf(size_t capacity);
    static GstPtr<GstBuffer> makeBlock(GstAllocator* allocator, size_t capacity, size_t size);

    mutable std::mutex mMutex; // guards mSpare
    std::vector<GstPtr<GstBuffer>> mSpare;
};
