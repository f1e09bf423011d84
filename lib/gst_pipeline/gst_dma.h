#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>

#include "gst_pipeline/gst_ptr.h"
#include "util/status.h"

// Makes sure GStreamer's DMA-buffer allocator is registered process-wide
// as "dmabuf" (it stays for the process's life): STATUS_OK when it is,
// STATUS_FAILED (logged) when it cannot be made or found. Called during
// configuration, on one thread.
StatusT getDmabufAllocator();

// A buffer whose single memory is the DMA buffer behind the descriptor,
// covering length bytes from byte offset (the memory spans the buffer from
// its start to the range's end). On success the memory owns the descriptor
// and it is set to -1; on failure the caller keeps it and gets null: a zero
// length, no "dmabuf" allocator, a descriptor that is no buffer, or a range
// (summed in 64 bits) beyond the buffer's real size. Does not log.
GstPtr<GstBuffer> makeDmabufBuffer(int& descriptor, uint32_t length, uint32_t offset);

// A buffer of the first `length` bytes of a buffer that another program
// handed over, for a pipeline: the DMA buffer itself (makeDmabufBuffer) when
// its size and bytes are fixed (bytesAreFixed), otherwise a copy in system
// memory, read now. A wrapped memfd that its sender shrinks later would
// fault (SIGBUS) in whichever element reads it next; one whose bytes it
// writes over would show each element another frame than the one checked
// before it was pushed (a parser's format, say, and then the decoder's
// picture size). The descriptor is taken as by
// makeDmabufBuffer, and stays the caller's for a copy. Null when the buffer
// does not hold the bytes, also when it shrank during the copy. Does not
// log.
GstPtr<GstBuffer> peerBuffer(int& descriptor, uint32_t length);

// The DMA-heap allocator for buffers handed to the co-processor: bound to the
// heap "codec_output" when findDmabufHeap finds it (null otherwise) and
// registered process-wide as "gst-omx-enc-output-alloc", where the encoder
// takes its output buffers from. The returned reference is the caller's.
GstObjectPtr<GstAllocator> obtainCodecOutputAllocator();

// The same heap for the audio sinks, registered as "gst-aud-sample-alloc".
GstObjectPtr<GstAllocator> obtainAudioSampleAllocator();

// A copy of the buffer's bytes in one block of the allocator (DMA-buffer
// memory), for handing data to the co-processor that does not lie in a DMA
// buffer yet; with `timed` the copy carries the buffer's times and flags.
// Counts the allocation and the copy; null on failure, logged ("unable to
// allocate alternate buffer", "failed to alloc <size>", "Failed to map
// buffer", "Failed to copy into dma-buf", "Sink made non-dmabuf").
GstPtr<GstBuffer> copyIntoDmaMemory(GstAllocator* allocator, GstBuffer* buffer, bool timed,
                                    std::atomic<uint32_t>& allocated, std::atomic<uint32_t>& copied);
