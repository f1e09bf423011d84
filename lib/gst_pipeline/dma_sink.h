#pragma once

#include <gst/app/gstappsink.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>

#include "gst_pipeline/codec_family.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/hand_off_ledger.h"
#include "gst_pipeline/pipeline_config.h"
#include "message_router/message_router.h"
#include "util/fd.h"
#include "util/log_rate_limit.h"

// Hands the buffers that reach the end of a pipeline to the co-processor:
// data that is not yet in DMA-buffer memory is copied into a buffer of the
// DMA heap "codec_output"; the co-processor's reference of the DMA buffer
// (the mailbox driver's answer to a query) goes out on message 7 (video) or
// 8 (audio) with the frame id and the data's placement, and the buffer is
// kept until the co-processor releases it on the same id.
//
// Owner's order: construct -> add the appsink to the bin and link it ->
// configure() (before the pipeline plays) -> run -> destroy. The release
// handler is unregistered on destruction.
//
// Threads: samples are pushed on the appsink's streaming thread, releases
// arrive on the mailbox event thread; the statistics are read from any thread.
class DmaSinkElement : public Element {
public:
    struct Stats {
        std::atomic<uint32_t> rx{0}; // samples received
        std::atomic<uint32_t> drop{0}; // samples not sent
        std::atomic<uint32_t> alloc{0}; // DMA-heap buffers allocated
        std::atomic<uint32_t> cp{0}; // samples copied into them
        std::atomic<uint32_t> sent{0}; // samples sent
        std::atomic<uint32_t> returned{0}; // release messages received
    };

    // The buffers sent and not yet released, and the release handler.
    class OutputBufferHandler : public MessageRouter::Callback {
    public:
        OutputBufferHandler(DmaSinkElement* owner, MessageRouter* router, uint16_t messageId);

        // streaming thread
        StatusT push(GstBuffer* buffer, CodecFamily family);

        // mailbox thread
        StatusT onMessage(MessageRouter& router, uint16_t id, Fd& descriptor, const uint32_t* words,
                          size_t count) override;
        StatusT onBufferReleased(Fd& descriptor, const uint32_t* words, size_t count);

        // any thread
        size_t outstandingCount() const { return mOutstanding.heldCount(); }
        uint16_t messageId() const { return mMessageId; }
        bool releasesAccepted() const { return mOutstanding.releasesAccepted(); }
        // The oldest frame id whose release is still accepted (coded output).
        std::optional<uint32_t> oldestFrameId() const { return mOutstanding.oldestFrameId(); }
        void releaseAll() { mOutstanding.releaseAll(); }
        // How far the frame id of each audio output moves on (1 by default);
        // set before the pipeline plays.
        void setFrameIdStep(uint32_t step) { mFrameIdStep = step; }

    private:
        // The frame id to send for a sample (streaming thread).
        uint32_t frameIdOf(GstBuffer* buffer, CodecFamily family);

        static constexpr uint32_t kNoFrameId = HandOffLedger::kNoFrameId;

        DmaSinkElement* mOwner;
        MessageRouter* mRouter;
        uint16_t mMessageId;
        // The buffers sent and not yet released, and the window of frame ids
        // whose releases are accepted (coded output keeps one).
        HandOffLedger mOutstanding;

        // streaming thread only
        std::optional<uint32_t> mNextFrameId;
        std::optional<uint32_t> mLastFrameId;
        std::optional<uint32_t> mOutputStride;
        std::optional<uint32_t> mOutputPlaneOffset;
        uint32_t mFrameIdStep = 1;
    };

    DmaSinkElement(MessageRouter& router, const char* name, bool dropAll, uint32_t extraOutputBuffers,
                   uint16_t messageId);
    ~DmaSinkElement() override;

    // Signals on, no clock sync, the allocation answer on the sink pad.
    StatusT configure(PipelineConfig& config);

    // appsink "new-sample" (streaming thread).
    static GstFlowReturn onNewSample(GstAppSink* sink, gpointer data);

    uint32_t extraOutputBuffers() const { return mExtraOutputBuffers; }
    // The allocator of the heap "codec_output"; null without the heap.
    GstAllocator* dmaHeapAllocator() const { return mDmaHeapAllocator.get(); }
    const Stats& stats() const { return mStats; }
    OutputBufferHandler& handler() { return mHandler; }
    void setDropAll(bool drop) { mDropAll.store(drop); }

private:
    friend class OutputBufferHandler;

    // A copy of the buffer's bytes in one DMA-heap buffer, or null (logged).
    GstPtr<GstBuffer> copyToDmaHeap(GstBuffer* buffer);

    std::atomic<int> mState{0}; // 0 made, 1 configured
    MessageRouter& mRouter;
    OutputBufferHandler mHandler;
    // Also registered process-wide as "gst-omx-enc-output-alloc"; our own
    // reference keeps it valid when another sink registers its own.
    GstObjectPtr<GstAllocator> mDmaHeapAllocator;
    Stats mStats;
    std::atomic<bool> mDropAll;
    uint32_t mExtraOutputBuffers;
    gulong mNewSampleHandler = 0;
    gulong mQueryProbe = 0;
};

// "DmaSink buffer stats: rx=<n> drop=<n> alloc=<n> cp=<n> sent=<n> returned=<n>".
std::ostream& operator<<(std::ostream& os, const DmaSinkElement::Stats& stats);
