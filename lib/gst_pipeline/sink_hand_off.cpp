#include "gst_pipeline/sink_hand_off.h"

#include <gst/allocators/allocators.h>

#include "util/log.h"

StatusT checkPulledBuffer(GstBuffer* buffer)
{
    if (!buffer) {
        LOG_ERROR_LIMITED << "Sink pulled NULL buffer";
        return STATUS_INVALID_PARAMETER;
    }
    if (gst_buffer_n_memory(buffer) == 0 || !gst_buffer_peek_memory(buffer, 0)) {
        LOG_ERROR_LIMITED << "Sink pulled empty buffer";
        return STATUS_INVALID_OPERATION;
    }
    return STATUS_OK;
}

StatusT prepareDmaHandOff(GstBuffer* buffer, const DmaCopyFn& copy, MessageRouter& router, GstPtr<GstBuffer>& held,
                          uint32_t* words, size_t count)
{
    held = GstPtr<GstBuffer>::ref(buffer);
    if (gst_buffer_n_memory(buffer) != 1 || !gst_is_dmabuf_memory(gst_buffer_peek_memory(buffer, 0))) {
        held = copy(buffer);
        if (!held)
            return STATUS_INVALID_OPERATION;
    }
    GstMemory* memory = gst_buffer_peek_memory(held.get(), 0);
    gsize offset = 0;
    const gsize size = gst_memory_get_sizes(memory, &offset, nullptr);
    size_t answered = count;
    const StatusT queried = router.query(words, &answered, gst_dmabuf_memory_get_fd(memory));
    if (queried != STATUS_OK) {
        LOG_ERROR_LIMITED << "Failed to convert dmabuf file descriptor";
        return queried;
    }
    words[1] = uint32_t(size);
    words[5] = uint32_t(offset);
    return STATUS_OK;
}
