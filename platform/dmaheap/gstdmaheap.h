#pragma once

// The platform's GStreamer DMA-heap allocator, as programs call it:
//
//   GstAllocator* allocator = gst_dmaheap_allocator_obtain();
//   g_object_set(allocator, "heap-id", "codec_output", NULL);
//   gst_allocator_register("gst-omx-enc-output-alloc", allocator); // takes the reference
//   GstBuffer* buffer = gst_buffer_new_allocate(allocator, size, NULL);
//
// Its memory is DMA-buffer memory (gst_is_dmabuf_memory holds), so the
// descriptor of each block can be handed to another process or to the
// co-processor. On a development machine without DMA heaps every block is a
// memfd of its own, which passes over Unix sockets and maps like a DMA buffer.

#include <gst/allocators/allocators.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_DMAHEAP_ALLOCATOR (gst_dmaheap_allocator_get_type())
#define GST_IS_DMAHEAP_ALLOCATOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_DMAHEAP_ALLOCATOR))

GType gst_dmaheap_allocator_get_type(void);

// A new allocator (the caller owns the returned reference), or NULL on failure.
// Its string property "heap-id" names the heap that blocks come from.
GstAllocator* gst_dmaheap_allocator_obtain(void);

G_END_DECLS
