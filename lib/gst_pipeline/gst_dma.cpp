/*
 * Turns dma-buf descriptors into GStreamer buffers and copies existing buffers into dma-buf
 * memory. The wrapping path looks its allocator up in GStreamer's process-wide registry, so
 * getDmabufAllocator or an equivalent registration has to come first; the copying path is handed
 * an allocator by its caller. A descriptor passed by reference becomes -1 once the memory owns it;
 * until then it stays the caller's to close.
 */
#include "gst_pipeline/gst_dma.h"

#include <gst/allocators/allocators.h>

#include "common/dmabuf_heap.h"
#include "dmaheap/gstdmaheap.h"
#include "message_router/message_router.h"
#include "message_router/peer_buffer.h"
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
    // The registry takes over the reference, so the allocator is not unreferenced here.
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
    // The allocator takes a size but no offset, so the memory starts at 0 and runs to end: offset
    // 4096 with length 8192 gives 12288 bytes, which the region below cuts to the last 8192.
    GstMemory* memory = gst_dmabuf_allocator_alloc(allocator.get(), descriptor, static_cast<gsize>(end));
    if (!memory)
        return {};
    // From here the memory closes the descriptor when it is freed. Clearing the caller's copy
    // before the next step that can fail prevents a second close.
    descriptor = -1;
    GstPtr<GstBuffer> buffer(gst_buffer_new());
    if (!buffer) {
        gst_memory_unref(memory);
        return {};
    }
    gst_buffer_append_memory(buffer.get(), memory);
    if (offset != 0) {
        // A buffer sharing the memory that covers only the range.
        GstPtr<GstBuffer> region(gst_buffer_copy_region(buffer.get(), GST_BUFFER_COPY_MEMORY, offset, length));
        if (region)
            buffer = std::move(region);
    }
    return buffer;
}

GstPtr<GstBuffer> peerBuffer(int& descriptor, uint32_t length)
{
    if (length == 0 || descriptor < 0)
        return {};
    if (bytesAreFixed(descriptor))
        return makeDmabufBuffer(descriptor, length, 0);
    // This path does not give the descriptor to the buffer, so closing it remains the caller's job
    // after success too.
    GstPtr<GstBuffer> copy(gst_buffer_new_allocate(nullptr, length, nullptr));
    GstMapInfo map;
    if (!copy || !gst_buffer_map(copy.get(), &map, GST_MAP_WRITE))
        return {};
    const bool copied = copyFromDescriptor(descriptor, 0, map.data, length);
    // Unmapped before the result is looked at, so a failed copy does not leave the mapping behind.
    gst_buffer_unmap(copy.get(), &map);
    if (!copied)
        return {};
    return copy;
}

namespace {

// The heap "codec_output" through the platform's allocator, registered
// process-wide under the name its users look it up by.
GstObjectPtr<GstAllocator> obtainCodecOutputAllocatorAs(const char* registeredName)
{
    const DmabufHeapResult heap = findDmabufHeap("codec_output");
    const auto* path = std::get_if<std::filesystem::path>(&heap);
    if (!path)
        return {};
    GstObjectPtr<GstAllocator> allocator(gst_dmaheap_allocator_obtain());
    if (!allocator)
        return {};
    // heap-id gets only the last component of the heap's path.
    g_object_set(allocator.get(), "heap-id", path->filename().c_str(), nullptr);
    // The registry takes a reference of its own.
    gst_allocator_register(registeredName, GST_ALLOCATOR(gst_object_ref(allocator.get())));
    return allocator;
}

} // namespace

GstObjectPtr<GstAllocator> obtainCodecOutputAllocator()
{
    return obtainCodecOutputAllocatorAs("gst-omx-enc-output-alloc");
}

GstObjectPtr<GstAllocator> obtainAudioSampleAllocator()
{
    return obtainCodecOutputAllocatorAs("gst-aud-sample-alloc");
}

GstPtr<GstBuffer> copyIntoDmaMemory(GstAllocator* allocator, GstBuffer* buffer, bool timed,
                                    std::atomic<uint32_t>& allocated, std::atomic<uint32_t>& copied)
{
    if (!allocator) {
        LOG_ERROR_LIMITED << "unable to allocate alternate buffer";
        return {};
    }
    const gsize size = gst_buffer_get_size(buffer);
    GstPtr<GstBuffer> copy(gst_buffer_new_allocate(allocator, size, nullptr));
    if (!copy) {
        LOG_ERROR_LIMITED << "failed to alloc " << size;
        return {};
    }
    // Counted as soon as the buffer exists, so a failure further down leaves allocated ahead of
    // copied.
    ++allocated;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        LOG_ERROR_LIMITED << "Failed to map buffer";
        return {};
    }
    const gsize filled = gst_buffer_fill(copy.get(), 0, map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    if (filled != size) {
        LOG_ERROR_LIMITED << "Failed to copy into dma-buf";
        return {};
    }
    if (!gst_is_dmabuf_memory(gst_buffer_peek_memory(copy.get(), 0))) {
        LOG_ERROR_LIMITED << "Sink made non-dmabuf";
        return {};
    }
    // Offset 0 and the full size make GStreamer copy the duration and both buffer offsets besides
    // the timestamps. GST_BUFFER_COPY_META is not among the flags, so metadata is not carried
    // over.
    if (timed)
        gst_buffer_copy_into(copy.get(), buffer, GstBufferCopyFlags(GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_FLAGS),
                             0, size);
    ++copied;
    return copy;
}
