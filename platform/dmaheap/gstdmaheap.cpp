#include "dmaheap/gstdmaheap.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

GST_DEBUG_CATEGORY_STATIC(dmaheap_debug);
#define GST_CAT_DEFAULT dmaheap_debug

namespace {

struct VeltraDmaHeapAllocator {
    GstDmaBufAllocator parent;
    // guards heapId: properties may be set from any thread while streaming
    // threads allocate.
    GMutex lock;
    gchar* heapId;
};

struct VeltraDmaHeapAllocatorClass {
    GstDmaBufAllocatorClass parentClass;
};

enum { PROP_0, PROP_HEAP_ID };

} // namespace

G_DEFINE_TYPE(VeltraDmaHeapAllocator, gst_dmaheap_allocator, GST_TYPE_DMABUF_ALLOCATOR)

namespace {

VeltraDmaHeapAllocator* asHeap(gpointer object)
{
    return G_TYPE_CHECK_INSTANCE_CAST(object, GST_TYPE_DMAHEAP_ALLOCATOR, VeltraDmaHeapAllocator);
}

// One memfd per block, named after the heap so that /proc/<pid>/fd shows
// where a block came from. The whole range (prefix, payload, padding) lives
// in the memfd; the memory covers the payload, which starts at the requested
// alignment (the mapping itself is page-aligned).
GstMemory* allocBlock(GstAllocator* allocator, gsize size, GstAllocationParams* params)
{
    VeltraDmaHeapAllocator* self = asHeap(allocator);
    gsize align = params ? (params->align | gst_memory_alignment) : gst_memory_alignment;
    gsize prefix = params ? params->prefix : 0;
    prefix = (prefix + align) & ~align;
    gsize padding = params ? params->padding : 0;
    gsize total = prefix + size + padding;
    if (size == 0 || total < size || align >= static_cast<gsize>(getpagesize())) {
        GST_WARNING_OBJECT(self, "refusing a block of %" G_GSIZE_FORMAT " bytes", size);
        return nullptr;
    }

    g_mutex_lock(&self->lock);
    gchar* name = g_strdup_printf("dmaheap:%s", self->heapId ? self->heapId : "default");
    g_mutex_unlock(&self->lock);
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    g_free(name);
    if (fd < 0) {
        GST_ERROR_OBJECT(self, "memfd_create failed: %s", strerror(errno));
        return nullptr;
    }
    // Sealed at its size, as a heap buffer's size is fixed: a receiver may
    // then map it instead of copying it.
    if (ftruncate(fd, static_cast<off_t>(total)) != 0
        || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        GST_ERROR_OBJECT(self, "cannot size a block of %" G_GSIZE_FORMAT " bytes: %s", total, strerror(errno));
        close(fd);
        return nullptr;
    }
    // The memory owns the descriptor from here on, also when it fails.
    GstMemory* memory = gst_fd_allocator_alloc(allocator, fd, total, GST_FD_MEMORY_FLAG_NONE);
    if (!memory) {
        GST_ERROR_OBJECT(self, "cannot wrap a block of %" G_GSIZE_FORMAT " bytes", total);
        return nullptr;
    }
    gst_memory_resize(memory, static_cast<gssize>(prefix), size);
    GST_LOG_OBJECT(self, "block of %" G_GSIZE_FORMAT " bytes on fd %d", size, fd);
    return memory;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    VeltraDmaHeapAllocator* self = asHeap(object);
    switch (id) {
    case PROP_HEAP_ID:
        g_mutex_lock(&self->lock);
        g_free(self->heapId);
        self->heapId = g_value_dup_string(value);
        g_mutex_unlock(&self->lock);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    VeltraDmaHeapAllocator* self = asHeap(object);
    switch (id) {
    case PROP_HEAP_ID:
        g_mutex_lock(&self->lock);
        g_value_set_string(value, self->heapId);
        g_mutex_unlock(&self->lock);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void finalize(GObject* object)
{
    VeltraDmaHeapAllocator* self = asHeap(object);
    g_free(self->heapId);
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(gst_dmaheap_allocator_parent_class)->finalize(object);
}

} // namespace

static void gst_dmaheap_allocator_class_init(VeltraDmaHeapAllocatorClass* klass)
{
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;
    g_object_class_install_property(
        objectClass, PROP_HEAP_ID,
        g_param_spec_string("heap-id", "Heap id", "Name of the DMA heap that blocks come from", nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GST_ALLOCATOR_CLASS(klass)->alloc = allocBlock;
    GST_DEBUG_CATEGORY_INIT(dmaheap_debug, "dmaheap", 0, "DMA heap allocator");
}

static void gst_dmaheap_allocator_init(VeltraDmaHeapAllocator* self)
{
    g_mutex_init(&self->lock);
    self->heapId = nullptr;
    // The parent leaves the memory type "dmabuf", which gst_is_dmabuf_memory
    // tests; only custom allocation is ours.
    GST_OBJECT_FLAG_UNSET(self, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

GstAllocator* gst_dmaheap_allocator_obtain(void)
{
    gst_dmabuf_allocator_get_type(); // the parent type must exist before ours
    auto* allocator = static_cast<GstAllocator*>(g_object_new(GST_TYPE_DMAHEAP_ALLOCATOR, nullptr));
    if (!allocator)
        return nullptr;
    // GstObjects start floating; the caller gets a plain reference to own.
    gst_object_ref_sink(allocator);
    return allocator;
}
