#pragma once

#include <gst/gst.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "gst_pipeline/gst_ptr.h"
#include "message_router/message_router.h"
#include "util/status.h"

// What every app-sink does with a buffer it pulled before handing it on, and
// what the sinks that hand buffers to the co-processor by descriptor do to
// name one. Streaming thread.
//
//   StatusT ok = checkPulledBuffer(buffer);          // logged when not
//   GstPtr<GstBuffer> held;
//   HandOffRecord record;
//   ok = prepareDmaHandOff(buffer, copyFn, router, held, record);
//   record.setFrameId(id); ... ledger.send(router, id, record, std::move(held), false);

class HandOffRecord;

// Makes a copy of a buffer in one DMA-buffer memory, or null (logged).
using DmaCopyFn = std::function<GstPtr<GstBuffer>(GstBuffer*)>;

StatusT prepareDmaHandOff(GstBuffer* buffer, const DmaCopyFn& copy, MessageRouter& router, GstPtr<GstBuffer>& held,
                          HandOffRecord& record);

// The seven words that hand one DMA buffer to the co-processor: word 0 the
// mailbox driver's key of the buffer (the co-processor names the buffer by
// it when it gives it back), 1 the data's size, 2 and 3 as the driver
// answered, 4 the frame id, 5 the data's offset in its memory, 6 as the
// driver answered, except for coded output, whose low byte carries the
// composition offset.
class HandOffRecord {
public:
    static constexpr size_t kWords = 7;

    HandOffRecord() = default;
    // The first kWords of a message (a release the co-processor sent).
    static HandOffRecord fromWords(const uint32_t* words);

    uint32_t key() const { return mWords[0]; }
    uint32_t frameId() const { return mWords[4]; }
    void setFrameId(uint32_t frameId) { mWords[4] = frameId; }
    // Presentation minus decode index, in frames; the rest of word 6 stays.
    void setCompositionOffset(int8_t frames) { mWords[6] = (mWords[6] & ~0xFFu) | uint8_t(frames); }

    const uint32_t* data() const { return mWords.data(); }

private:
    // Fills the words from the driver's answer and the data's placement.
    friend StatusT prepareDmaHandOff(GstBuffer*, const DmaCopyFn&, MessageRouter&, GstPtr<GstBuffer>&, HandOffRecord&);
    std::array<uint32_t, kWords> mWords{};
};

// STATUS_OK for a buffer with memory; STATUS_INVALID_PARAMETER for none
// ("Sink pulled NULL buffer"), STATUS_INVALID_OPERATION for an empty one
// ("Sink pulled empty buffer"), logged.
StatusT checkPulledBuffer(GstBuffer* buffer);

// Readies a checked buffer for the co-processor: held becomes a reference to
// it when its data is one DMA-buffer memory, else the copy that copy makes
// (data spread over several memories would lose its tail). The record
// becomes the router's reference words for that memory's descriptor, with
// the data's size in word 1 and its offset within the buffer in word 5.
// STATUS_INVALID_OPERATION when the copy fails; the query's failure, logged
// "Failed to convert dmabuf file descriptor".
StatusT prepareDmaHandOff(GstBuffer* buffer, const DmaCopyFn& copy, MessageRouter& router, GstPtr<GstBuffer>& held,
                          HandOffRecord& record);
