#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/stat.h>

#include "gst_pipeline/dma_mappings.h"
#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/pipeline_config.h"
#include "message_router/message_router.h"
#include "util/fd.h"

// sondrik's source: the co-processor's PCM (interleaved S24LE, 2 channels,
// 48000 Hz) arrives block by block on message 9, each block a DMA buffer
// that is wrapped without copying and pushed into the appsrc; 82 announces a
// new stream (logged), 11 ends the stream. The buffers come round again
// (the firmware's ring): each is mapped once and its mapping kept until the
// end of the stream (DmaMappings); the block's descriptor is closed when
// GStreamer frees the block, as the firmware expects.
//
// Message 9: word 0 the buffer's address (its remainder modulo the page size
// is where the PCM starts), word 1 the buffer's size, 2 purpose and 3 status
// (logged), 4 the PCM bytes written, 5 the frame id. The sizes are checked
// here against each other and against the descriptor's real size: bytes
// written must fit word 1 and be whole 6-byte sample frames.
//
// Blocks are timed by the running sample count, so blocks of any length
// follow each other without gaps or overlaps.
//
// Owner's order: construct (registers 9, 82, 11) -> add the appsrc ->
// configure() -> run -> destroy (unregisters, which waits for a handler in
// progress). Threads: the handlers run on the mailbox event thread.
class DmaAudSrcElement : public Element {
public:
    static constexpr uint16_t kInputId = 9;
    static constexpr uint16_t kNewStreamId = 82;
    static constexpr uint16_t kEndOfStreamId = 11;
    static constexpr uint32_t kBytesPerFrame = 6;
    static constexpr uint32_t kRate = 48000;

    using Stats = DmaSrcElement::Stats;

    explicit DmaAudSrcElement(MessageRouter& router);
    ~DmaAudSrcElement() override;

    // Live appsrc that never blocks, fixed caps, the "dmabuf" allocator.
    StatusT configure(PipelineConfig& config);

    // mailbox thread
    StatusT onInputBuffer(Fd& descriptor, const uint32_t* words, size_t count);
    StatusT onNewStream(const uint32_t* words, size_t count);
    StatusT sendEos(const uint32_t* words, size_t count);

    const Stats& stats() const { return mStats; }

private:
    struct Record {
        Fd descriptor;
        struct stat status { }; // the descriptor's, when its message came
        uint32_t bytes = 0;
        uint32_t frameId = 0;
        uint32_t address = 0;
    };

    StatusT queueInputBuffer(Fd& descriptor, const struct stat& status, const uint32_t* words);
    StatusT pushInputBuffer();

    MessageRouter& mRouter;
    std::atomic<int> mState{0};
    MessageRouter::CallbackFn mInputCallback;
    MessageRouter::CallbackFn mNewStreamCallback;
    MessageRouter::CallbackFn mEndOfStreamCallback;
    Stats mStats;
    // mailbox thread only
    uint64_t mBufferIndex = 0;
    uint64_t mSamples = 0;
    uint64_t mDequeued = 0;
    // Sized above the firmware's ring of PCM buffers.
    DmaMappings mMappings{32};
    // Guards mQueue.
    std::mutex mMutex;
    std::deque<Record> mQueue;
};
