/*
 * Vets a pulled buffer, then settles which buffer to hold, the original or a copy, and asks the
 * router about that one's memory, so held and record always match on success.
 */
#include "gst_pipeline/sink_hand_off.h"

#include <gst/allocators/allocators.h>

#include <algorithm>

#include "util/log.h"

StatusT checkPulledBuffer(GstBuffer* buffer)
{
    if (!buffer) {
        LOG_ERROR_LIMITED << "Sink pulled NULL buffer";
        return STATUS_INVALID_PARAMETER;
    }
    // The count goes first: index 0 may only be peeked when a memory exists.
    if (gst_buffer_n_memory(buffer) == 0 || !gst_buffer_peek_memory(buffer, 0)) {
        LOG_ERROR_LIMITED << "Sink pulled empty buffer";
        return STATUS_INVALID_OPERATION;
    }
    return STATUS_OK;
}

HandOffRecord HandOffRecord::fromWords(const uint32_t* words)
{
    HandOffRecord record;
    // No length is passed, so the caller must supply at least seven readable words.
    std::copy(words, words + kWords, record.mWords.begin());
    return record;
}

StatusT prepareDmaHandOff(GstBuffer* buffer, const DmaCopyFn& copy, MessageRouter& router, GstPtr<GstBuffer>& held,
                          HandOffRecord& record)
{
    held = GstPtr<GstBuffer>::ref(buffer);
    if (gst_buffer_n_memory(buffer) != 1 || !gst_is_dmabuf_memory(gst_buffer_peek_memory(buffer, 0))) {
        held = copy(buffer);
        if (!held)
            return STATUS_INVALID_OPERATION;
    }
    // Peeking takes no reference; held keeps this memory alive.
    GstMemory* memory = gst_buffer_peek_memory(held.get(), 0);
    gsize offset = 0;
    const gsize size = gst_memory_get_sizes(memory, &offset, nullptr);
    uint32_t* words = record.mWords.data();
    size_t answered = HandOffRecord::kWords;
    const StatusT queried = router.query(words, &answered, gst_dmabuf_memory_get_fd(memory));
    if (queried != STATUS_OK) {
        LOG_ERROR_LIMITED << "Failed to convert dmabuf file descriptor";
        return queried;
    }
    // Set after the query, which writes into the same array: 100 bytes at offset 16 give word 1 =
    // 100, word 5 = 16.
    words[1] = uint32_t(size);
    words[5] = uint32_t(offset);
    return STATUS_OK;
}
