/*
 * Looks the heap up before obtaining the allocator, so a failed lookup returns its status with no
 * reference left to drop.
 */
#include "gst_pipeline/dma_heap_allocator.h"

#include <filesystem>
#include <string>

#include "common/dmabuf_heap.h"
#include "dmaheap/gstdmaheap.h"

std::variant<GstAllocator*, StatusT> obtainDmaHeapAllocator(const char* heapName)
{
    DmabufHeapResult heap = findDmabufHeap(heapName);
    if (const StatusT* status = std::get_if<StatusT>(&heap))
        return *status;
    GstAllocator* allocator = gst_dmaheap_allocator_obtain();
    if (!allocator)
        return STATUS_FAILED;
    // A heap path ending in /codec_output gives the id codec_output.
    const std::string id = std::get<std::filesystem::path>(heap).filename().string();
    g_object_set(allocator, "heap-id", id.c_str(), nullptr);
    return allocator;
}
