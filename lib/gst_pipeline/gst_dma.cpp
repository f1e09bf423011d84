#include "gst_pipeline/gst_dma.h"

#include <gst/allocators/allocators.h>

#include "message_router/message_router.h"
#include "util/log.h"

namespace {

constexpr const char* kDmabufAllocatorName = "dmabuf";

bool dmabufAllocatorRegistered()
{
    GstObjectPtr<GstAllocator> found(gst_allocator_find(kDmabufAllocatorName));
    return static_cast<bool>(found);
}

} // namespace

StatusT getDmabufAllocator()
{
    if (dmabufAllocatorRegistered())
        return STATUS_OK;
    GstAllocator* allocator = gst_dmabuf_allocator_new();
    if (!allocator) {
        LOG_ERROR << "Failed to create DMAbuf allocator!";
        return STATUS_FAILED;
    }
    gst_allocator_register(kDmabufAllocatorName, allocator);
    if (!dmabufAllocatorRegistered()) {
        LOG_ERROR << "Failed to find allocator we just registered!";
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

GstPtr<GstBuffer> makeDmabufBuffer(int& descriptor, uint32_t length, uint32_t offset)
{
    if (length == 0 || descriptor < 0)
        return {};
    GstObjectPtr<GstAllocator> allocator(gst_allocator_find(kDmabufAllocatorName));
    if (!allocator)
        return {};
    // A range past the buffer's end would wrap, and fault at the first
    // access beyond it.
    const uint64_t end = uint64_t(offset) + length;
    uint64_t size = 0;
    if (!dmabufSize(descriptor, size) || end > size)
        return {};
    GstMemory* memory = gst_dmabuf_allocator_alloc(allocator.get(), descriptor, static_cast<gsize>(end));
    if (!memory)
        return {};
    descriptor = -1;
    GstPtr<GstBuffer> buffer(gst_buffer_new());
    if (!buffer) {
        gst_memory_unref(memory);
        return {};
    }
    gst_buffer_append_memory(buffer.get(), memory);
    if (offset != 0) {
        // A buffer sharing the memory that covers only the range.
        GstPtr<GstBuffer> region(
            gst_buffer_copy_region(buffer.get(), GST_BUFFER_COPY_MEMORY, offset, length));
        if (region)
            buffer = std::move(region);
    }
    return buffer;
}
