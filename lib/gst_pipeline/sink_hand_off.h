#pragma once

#include <gst/gst.h>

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
//   uint32_t words[7] = {};
//   ok = prepareDmaHandOff(buffer, copyFn, router, held, words, 7);
//   ... words[4], words[6]; keep held until released; router.send(id, words, 7)

// STATUS_OK for a buffer with memory; STATUS_INVALID_PARAMETER for none
// ("Sink pulled NULL buffer"), STATUS_INVALID_OPERATION for an empty one
// ("Sink pulled empty buffer"), logged.
StatusT checkPulledBuffer(GstBuffer* buffer);

// Makes a copy of a buffer in one DMA-buffer memory, or null (logged).
using DmaCopyFn = std::function<GstPtr<GstBuffer>(GstBuffer*)>;

// Readies a checked buffer for the co-processor: held becomes a reference to
// it when its data is one DMA-buffer memory, else the copy that copy makes
// (data spread over several memories would lose its tail). words[0..count)
// become the router's reference words for that memory's descriptor, with the
// data's size in word 1 and its offset within the buffer in word 5.
// STATUS_INVALID_OPERATION when the copy fails; the query's failure, logged
// "Failed to convert dmabuf file descriptor".
StatusT prepareDmaHandOff(GstBuffer* buffer, const DmaCopyFn& copy, MessageRouter& router, GstPtr<GstBuffer>& held,
                          uint32_t* words, size_t count);
