/*
 * Copies GStreamer buffers into DMA-buffer blocks that are used again instead of being allocated
 * for each copy. copy() takes a spare block of the right capacity or makes one, fills it through a
 * mapping that stays open and hands it out; takeBack() clears a block that nobody else holds and
 * puts it among the spares. The mapping hangs on the buffer itself, which also marks the buffer as
 * one of these blocks. The mutex guards the list of spares, and the copying is done outside it.
 */
#include "gst_pipeline/dma_copy_blocks.h"

#include <gst/allocators/allocators.h>

#include <cstring>

#include "util/log.h"
#include "util/os/mmap.h"

namespace {

// Spare blocks beyond this are dropped when they come back: more than the
// co-processor holds at once in any of the audio streams.
constexpr size_t kMaxSpare = 64;

// The lasting mapping of a block's memory, kept on the buffer and undone
// when the buffer goes (finalize notifications run before the buffer lets go
// of its memory).
struct Mapping {
    // Borrowed from the buffer, with no reference of its own.
    GstMemory* memory = nullptr;
    GstMapInfo map{};
    // The whole pages asked for, kept here because the buffer's own size changes with each copy.
    size_t capacity = 0;
};

GQuark mappingQuark()
{
    static const GQuark quark = g_quark_from_static_string("veltra-dma-copy-block");
    return quark;
}

void unmapBlock(gpointer data)
{
    auto* mapping = static_cast<Mapping*>(data);
    gst_memory_unmap(mapping->memory, &mapping->map);
    delete mapping;
}

Mapping* mappingOf(GstBuffer* buffer)
{
    // Null for a buffer that makeBlock() did not make, which is how takeBack() tells strangers
    // apart.
    return static_cast<Mapping*>(gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(buffer), mappingQuark()));
}

gboolean dropMeta(GstBuffer*, GstMeta** meta, gpointer)
{
    // Setting the pointer to null asks the iteration to remove the meta. Locked ones may not be
    // removed, so they stay.
    if (!GST_META_FLAG_IS_SET(*meta, GST_META_FLAG_LOCKED))
        *meta = nullptr;
    return TRUE;
}

// A copy carries nothing of what the block held before.
void clearBlock(GstBuffer* buffer)
{
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_OFFSET(buffer) = GST_BUFFER_OFFSET_NONE;
    GST_BUFFER_OFFSET_END(buffer) = GST_BUFFER_OFFSET_NONE;
    // The mask keeps the bits below FLAG_LAST, which belong to the mini object, and clears the
    // buffer's own flags above them.
    GST_BUFFER_FLAGS(buffer) &= GST_MINI_OBJECT_FLAG_LAST - 1;
    gst_buffer_foreach_meta(buffer, dropMeta, nullptr);
}

} // namespace

DmaCopyBlocks::~DmaCopyBlocks() = default;

size_t DmaCopyBlocks::spareCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSpare.size();
}

GstPtr<GstBuffer> DmaCopyBlocks::spareOf(size_t capacity)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mSpare.begin(); it != mSpare.end(); ++it) {
        // Only an exact match will do, so a small frame never ties up a large block. The order of
        // the spares has no meaning, so the last one fills the gap.
        if (mappingOf(it->get())->capacity == capacity) {
            GstPtr<GstBuffer> found = std::move(*it);
            *it = std::move(mSpare.back());
            mSpare.pop_back();
            return found;
        }
    }
    return {};
}

GstPtr<GstBuffer> DmaCopyBlocks::makeBlock(GstAllocator* allocator, size_t capacity, size_t size)
{
    GstPtr<GstBuffer> block(gst_buffer_new_allocate(allocator, capacity, nullptr));
    if (!block) {
        LOG_ERROR_LIMITED << "failed to alloc " << size;
        return {};
    }
    // The lasting mapping covers a single memory, so a buffer made of several could not be filled
    // through it.
    GstMemory* memory = gst_buffer_n_memory(block.get()) == 1 ? gst_buffer_peek_memory(block.get(), 0) : nullptr;
    if (!memory || !gst_is_dmabuf_memory(memory)) {
        LOG_ERROR_LIMITED << "Sink made non-dmabuf";
        return {};
    }
    auto* mapping = new Mapping;
    mapping->memory = memory;
    mapping->capacity = capacity;
    if (!gst_memory_map(memory, &mapping->map, GST_MAP_READWRITE)) {
        // Not yet attached to the buffer, so nothing else would free it. Once it is attached
        // below, unmapBlock() does.
        delete mapping;
        LOG_ERROR_LIMITED << "Failed to map buffer";
        return {};
    }
    gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(block.get()), mappingQuark(), mapping, unmapBlock);
    return block;
}

GstPtr<GstBuffer> DmaCopyBlocks::copy(GstAllocator* allocator, GstBuffer* buffer, std::atomic<uint32_t>& allocated,
                                      std::atomic<uint32_t>& copied)
{
    if (!allocator) {
        LOG_ERROR_LIMITED << "unable to allocate alternate buffer";
        return {};
    }
    const gsize size = gst_buffer_get_size(buffer);
    // Whole pages, so that frames of nearby sizes share blocks.
    const size_t page = pageSize();
    // With 4096-byte pages, 300 bytes give 4096 and 5000 give 8192. An empty buffer gives 0, for
    // which no block is made.
    const size_t capacity = (size + page - 1) / page * page;
    GstPtr<GstBuffer> block = spareOf(capacity);
    if (!block && capacity != 0)
        block = makeBlock(allocator, capacity, size);
    if (!block) {
        if (capacity == 0)
            LOG_ERROR_LIMITED << "failed to alloc " << size;
        return {};
    }
    // Counts reused blocks as well as new ones, and counts before the copy, so a copy that fails
    // leaves this counter ahead of the other.
    ++allocated;
    Mapping* mapping = mappingOf(block.get());
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        LOG_ERROR_LIMITED << "Failed to map buffer";
        return {};
    }
    // The block was mapped at its full capacity before it was ever shrunk, so the comparison holds
    // for reused blocks too. A block whose copy fails is freed and does not return to the spares.
    const bool fits = map.size == size && size <= mapping->map.size;
    if (fits)
        memcpy(mapping->map.data, map.data, size);
    gst_buffer_unmap(buffer, &map);
    if (!fits) {
        LOG_ERROR_LIMITED << "Failed to copy into dma-buf";
        return {};
    }
    // Shrinks the block to the frame, or grows a reused one again within its capacity.
    gst_buffer_set_size(block.get(), static_cast<gssize>(size));
    ++copied;
    return block;
}

void DmaCopyBlocks::takeBack(GstPtr<GstBuffer> buffer)
{
    // A count of one means that the reference passed in is the last, so nothing can still be
    // reading the block.
    if (!buffer || !mappingOf(buffer.get()) || GST_MINI_OBJECT_REFCOUNT_VALUE(buffer.get()) != 1)
        return;
    clearBlock(buffer.get());
    std::lock_guard<std::mutex> lock(mMutex);
    // With the list full, the buffer is not stored and is freed with the parameter.
    if (mSpare.size() < kMaxSpare)
        mSpare.push_back(std::move(buffer));
}
