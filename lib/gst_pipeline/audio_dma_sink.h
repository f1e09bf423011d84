#pragma once

#include <gst/app/gstappsink.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>

#include "gst_pipeline/dma_copy_blocks.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/hand_off_ledger.h"
#include "message_router/message_router.h"
#include "util/fd.h"
#include "util/log_rate_limit.h"

// The hand-over that both audio programs' sinks share: every sample that
// reaches the appsink goes to the co-processor as a seven-word buffer
// reference (word 0 the mailbox driver's key, 1 the memory's size, 4 the
// frame id, 5 the data's offset), copied first into a buffer of the DMA heap
// "codec_output" when it is not DMA memory already (blocks that stay mapped
// and are reused once released, DmaCopyBlocks). Each buffer is held until
// the co-processor releases it on the same id; a key sent twice is held once
// per send and goes with its last release.
//
// The co-processor should release every buffer within a few frames; one
// that stops releasing would otherwise make the sink hold every later
// buffer, and a descriptor with each, until the program can open nothing
// more (and then loses the co-processor's next PCM blocks, whose
// descriptors it can no longer receive). So at most heldLimit() buffers are
// held: past that, new samples are dropped (counted, and logged at most
// once a second) until releases come.
//
// Owner's order: construct (registers the release id) -> add the appsink to
// the pipeline -> configure() -> run -> destroy (unregisters the id, which
// waits for a release in progress, then drops every held buffer).
//
// Threads: samples arrive on the streaming thread, releases on the mailbox
// event thread; statistics may be read from any thread.
class AudioDmaSinkBase : public Element {
public:
    struct Stats {
        std::atomic<uint32_t> rx{0}; // samples received
        std::atomic<uint32_t> drop{0}; // samples not handed over
        std::atomic<uint32_t> alloc{0}; // DMA-heap buffers allocated for copies
        std::atomic<uint32_t> cp{0}; // samples copied into them
        std::atomic<uint32_t> sent{0}; // samples handed over
        std::atomic<uint32_t> returned{0}; // releases accepted for the frame-id test
        std::atomic<uint32_t> resent{0}; // queued re-send requests sent again
    };

    ~AudioDmaSinkBase() override;

    // main thread: no clock sync, no preroll wait, signals on; ready from here.
    StatusT configure();
    // any thread: later samples are only counted as drops, and a wait for
    // queued re-sends ends. For the end of a run, before waiting for releases.
    void stopSending();

    // The most buffers held for the co-processor at once: 128 frames cover
    // 2.7 s of AAC (1024 samples at 48 kHz) and 4 s of AC-3 or PCM blocks of
    // 1536 samples, far beyond the few frames the co-processor keeps while
    // it writes them, and with a descriptor each stay well inside a
    // program's descriptor limit (1024 by default; the copies' spare blocks
    // add at most 64).
    static constexpr size_t kMaxHeld = 128;
    // kMaxHeld, or a quarter of the descriptors the process may open when
    // that is fewer, so that held buffers never take the descriptors the
    // rest of the program needs.
    size_t heldLimit() const { return mHeldLimit; }

    const Stats& stats() const { return mStats; }
    // Buffer references held for the co-processor.
    size_t heldCount() const;
    uint16_t messageId() const { return mMessageId; }

protected:
    static constexpr uint32_t kNoFrameId = HandOffLedger::kNoFrameId;

    // trackOldest: releases must also fall within the window of frame ids
    // that the encoded output keeps (its oldest id moves on by 0x1FFF).
    AudioDmaSinkBase(MessageRouter& router, const char* name, bool dropAll, uint32_t limit, uint16_t messageId,
                     const char* logName, bool trackOldest);

    // streaming thread, before a sample is handed over (or dropped, when
    // sending stopped meanwhile).
    virtual void beforeHandOver() { }
    // streaming thread: further words from the handed-over buffer.
    virtual void fillTiming(GstBuffer*, HandOffRecord& /*record*/) { }
    // mailbox thread: a release with word 3 = 1; the status goes to the router.
    virtual StatusT onResendRequest(const uint32_t* words) = 0;
    // mailbox thread, after an accepted release dropped its buffer.
    virtual void afterRelease() { }

    // mailbox thread: sends again a record whose buffer the co-processor
    // gave back to be sent later; a failure logs and lets the buffer go.
    StatusT resend(const HandOffRecord& record) { return mHeld.resend(mRouter, mMessageId, record); }
    bool sending() const { return !mStopped.load(); }

    MessageRouter& mRouter;
    Stats mStats;

private:
    static GstFlowReturn onNewSample(GstAppSink* sink, gpointer data);
    // streaming thread
    bool heldFull();
    void noteFullDrop();
    StatusT handOver(GstBuffer* buffer);
    GstPtr<GstBuffer> copyToDmaHeap(GstBuffer* buffer);
    uint32_t frameIdOf(GstBuffer* buffer);
    // mailbox thread
    StatusT onRelease(Fd& descriptor, const uint32_t* words, size_t count);

    uint16_t mMessageId;
    const char* mLogName;
    bool mTrackOldest;
    bool mDropAll;
    uint32_t mLimit;
    std::atomic<bool> mReady{false};
    std::atomic<bool> mStopped{false};
    MessageRouter::CallbackFn mReleaseCallback;
    // Also registered process-wide as "gst-aud-sample-alloc"; null without
    // the heap.
    GstObjectPtr<GstAllocator> mAllocator;
    // The copies' blocks, taken back as the co-processor releases them.
    DmaCopyBlocks mBlocks;
    bool mCallbacksSet = false;

    // Samples dropped because kMaxHeld buffers were held (streaming thread
    // only), told once per interval.
    const size_t mHeldLimit;
    uint64_t mFullDrops = 0;
    LogRateLimit mFullLogLimit;

    // The buffers handed over and not yet released (their copies' blocks
    // go back to mBlocks), and the frame ids whose releases are accepted.
    HandOffLedger mHeld;
};

// "AudioSink buffer stats: rx=<n> drop=<n> alloc=<n> cp=<n> sent=<n> returned=<n> resent=<n>".
std::ostream& operator<<(std::ostream& os, const AudioDmaSinkBase::Stats& stats);
