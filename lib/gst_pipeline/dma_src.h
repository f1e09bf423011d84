#pragma once

#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>

#include "gst_pipeline/codec_family.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/frame_due_time.h"
#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/pipeline.h"
#include "message_router/message_router.h"
#include "util/fd.h"
#include "util/log_rate_limit.h"

// Brings the co-processor's video into a pipeline without copying: every
// frame message names the frame's DMA buffer, which is wrapped as the
// memory of a GstBuffer, stamped with GstVeltraFrameMeta and timestamps (and,
// for raw video, a video metadata describing the planes) and pushed into the
// element's appsrc. A raw frame's metadata carries the time it was due on
// the frame cadence, so a backlog taken after this element was starved is
// not mistaken downstream for frames captured faster than the frame rate.
//
// Messages: 1 raw frame, 85 coded frame, 66 end of stream, 82 new stream,
// 83 segment start, 84 segment stop.
//
// Owner's order: construct (handlers registered; frames now are dropped) ->
// configure() -> setCaps() -> observers and the drop-input switch -> run ->
// clear the observers -> destroy (handlers unregistered).
//
// Threads: the handlers and pushInputBuffer() run on the mailbox event
// thread; configure() on the thread applying the configuration; the
// statistics, the drop-input switch and the observers from any thread.
class DmaSrcElement : public Element {
public:
    struct Stats {
        std::atomic<uint32_t> rx{0}; // frame messages received
        std::atomic<uint32_t> queued{0}; // frames queued
        std::atomic<uint32_t> drop{0}; // frames dropped
        std::atomic<uint32_t> emit{0}; // buffers pushed
    };

    // One frame received and not yet pushed.
    struct InputBuffer {
        Fd descriptor;
        uint32_t length = 0;
        uint32_t frameId = 0;
        uint32_t address = 0; // its offset within a page is the frame's offset in the buffer
        uint32_t presentationCounter = 0;
        uint32_t decodeCounter = 0;
        FrameTimecode timecode;
    };

    // While engaged, raw frames are timed from here instead of from the frame
    // index (or the clock, see setClockTimedUntilSync()): the reference
    // frame gets basePts and later frames follow by
    // their 15-bit frame counters. Shared with the audio/video
    // synchronisation under the clock lock (withTimestampLock()).
    struct TimestampLock {
        int64_t basePts = 0;
        bool engaged = false;
        int64_t offset = 0; // frames since the reference frame
        int64_t frameDuration = 0; // ns
        std::optional<uint32_t> referenceCounter;
    };

    using FrameCounterObserver = std::function<void(const uint32_t&)>;
    using PushObserver =
        std::function<void(const uint32_t& frameId, const uint64_t& pts, const uint64_t& monotonicRaw)>;

    // A frame counter with bit 15 set: no counter.
    static constexpr uint32_t kNoFrameCounter = 0x8000;
    // Buffers the appsrc may hold before further frames are dropped, so a
    // stalled downstream cannot pile up co-processor memory.
    static constexpr uint64_t kMaxQueuedBuffers = 8;
    // Frames added to the presentation time of coded input so that a frame
    // reordered by up to this many frames still has DTS <= PTS.
    static constexpr int64_t kReorderDelayFrames = 2;
    // How far a raw frame's time on the timestamp lock may lie behind the
    // running time at which it came. A camera that stops leaves its counter
    // where it was, so the frame after the stall would follow the last one
    // and carry a time from before the stall; a frame further behind than
    // this is timed when it came (the stall shows as a gap) and the lock
    // goes on from there. Well inside the send pipelines' muxer latency, so
    // that the frame still reaches the muxer in time.
    static constexpr int64_t kMaxLagBehindArrivalNs = 250000000;

    DmaSrcElement(MessageRouter& router, AppSrcPipelineBase& pipeline, const char* name);
    ~DmaSrcElement() override;

    // Prepares one run: STATUS_INVALID_PARAMETER when the configuration does
    // not fit (decode mode without a codec configuration, planes too short
    // for the height). A re-configure with an unchanged input keeps the
    // running timing.
    StatusT configure(PipelineConfig& config);
    // The input caps on the caps filter that follows the appsrc; call after
    // configure(). STATUS_INVALID_PARAMETER when coded input has no caps.
    StatusT setCaps(PipelineConfig& config, Element& capsFilter);
    // Pushes the oldest queued frame (mailbox thread).
    StatusT pushInputBuffer();

    // Empty functions switch them off.
    void setFrameCounterObserver(FrameCounterObserver observer);
    void setPushObserver(PushObserver observer);

    // Set by a pipeline that synchronises the frames with its audio: until
    // the timestamp lock engages, a raw frame is stamped with the running
    // time at which it is pushed, the clock that the live audio is stamped
    // on, so the sync point continues the frames' timeline. Counted from 0
    // instead, the frames start at 0 although the audio has been running
    // since the pipeline started, and jump by that lead at the sync point.
    // Off: frame i is stamped i x the frame duration (also while the element
    // has no clock).
    void setClockTimedUntilSync(bool on) { mClockTimedUntilSync.store(on); }

    // While set every frame message is dropped.
    void setDropInput(bool drop) { mDropInput.store(drop); }
    bool dropInput() const { return mDropInput.load(); }

    uint64_t frameDuration() const;
    // The time of the first raw buffer pushed since configure(); nothing
    // before it (any thread).
    std::optional<uint64_t> firstRawPts() const;
    // The pipeline's running time now; nothing while the element has no
    // clock (not playing).
    std::optional<uint64_t> runningTime() const;
    const Stats& stats() const { return mStats; }

    // The 15-bit counter of the latest accepted raw frame (frame-counter lock).
    std::optional<uint32_t> lastFrameCounter() const;
    void setLastFrameCounter(std::optional<uint32_t> counter);
    // Runs fn on the timestamp lock under the clock lock.
    template <class F>
    auto withTimestampLock(F&& fn)
    {
        std::lock_guard<std::mutex> lock(mClockMutex);
        return fn(mTimestampLock);
    }

private:
    // mailbox thread
    StatusT onRawFrame(Fd& descriptor, const uint32_t* words, size_t count);
    StatusT onCodedFrame(Fd& descriptor, const uint32_t* words, size_t count);
    StatusT onFrame(bool raw, Fd& descriptor, const uint32_t* words, size_t count);
    StatusT onEndOfStream();
    StatusT onNewStream();
    StatusT onSegmentStart(const uint32_t* words, size_t count);
    StatusT onSegmentStop();
    StatusT queueFrame(InputBuffer frame);
    void notifyFrameCounter(uint32_t counter);
    // `dueNs`: when the frame was due (its arrival for coded input).
    StatusT pushField(InputBuffer& frame, Fd& descriptor, uint32_t length, unsigned field, uint64_t dueNs);
    // With the state lock held: the time a raw buffer gets, at least one
    // frame after the buffer before.
    uint64_t forwardOnly(uint64_t pts, uint32_t frameId);
    bool appsrcFull() const;
    void prepareAlignment();

    MessageRouter& mRouter;
    AppSrcPipelineBase& mPipeline;
    MessageRouter::CallbackFn mRawFrameCallback;
    MessageRouter::CallbackFn mCodedFrameCallback;
    MessageRouter::CallbackFn mEndOfStreamCallback;
    MessageRouter::CallbackFn mNewStreamCallback;
    MessageRouter::CallbackFn mSegmentStartCallback;
    MessageRouter::CallbackFn mSegmentStopCallback;

    Stats mStats;
    std::atomic<bool> mDropInput{false};
    std::atomic<bool> mClockTimedUntilSync{false};

    // Guards the two observers while they are replaced; held while the
    // frame-counter observer runs. Taken before the frame-counter lock.
    std::mutex mObserverMutex;
    FrameCounterObserver mFrameCounterObserver;
    PushObserver mPushObserver;

    std::mutex mQueueMutex; // guards mQueue
    std::deque<InputBuffer> mQueue;

    // Guards the input description and the run's counters below, written by
    // configure() and used by the mailbox thread. Taken before the
    // frame-counter lock or the clock lock, never while holding them.
    mutable std::mutex mStateMutex;
    int mState = 0; // 0 made, 1 configured, 2 frame limit reached
    GstVideoFormat mVideoFormat = GST_VIDEO_FORMAT_UNKNOWN;
    CodecFamily mInputKind = CodecFamily::Other;
    uint32_t mVideoFormatWord = 0;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    bool mInterlaced = false;
    uint64_t mFrameDuration = 0;
    uint32_t mExpectedSize = 0;
    uint32_t mChromaOffset = 0;
    uint32_t mStride = 0;
    uint32_t mPlaneLines = 0;
    uint64_t mPushedCount = 0;
    uint64_t mFrameLimit = 0;
    uint64_t mFrameIndex = 0;
    // Raw frames' due times: what their metadata carries, so that a backlog
    // this element took late is still seen as frames captured a period apart.
    FrameDueTime mDueTime;
    int64_t mHighestPresentationIndex = 0;
    bool mPresented = false; // a coded frame was timed since configure()
    uint32_t mLastDecodeCounter = 0;
    uint32_t mSegmentStart = 0;
    // Told once per interval: a peer whose decode counters skip makes a
    // boundary of every frame.
    LogRateLimit mBoundaryLogLimit;
    // The running time at which the latest raw frame was pushed (clock timing).
    std::optional<uint64_t> mArrivalPts;
    // The time of the raw buffer pushed last.
    std::optional<uint64_t> mLastRawPts;
    // firstRawPts(), GST_CLOCK_TIME_NONE for none; read from any thread.
    std::atomic<uint64_t> mFirstRawPts{GST_CLOCK_TIME_NONE};
    // The raw frames' padding and stride alignment, and whether GStreamer accepts it.
    GstVideoAlignment mAlignment{};
    bool mAlignmentValid = false;

    mutable std::mutex mFrameCounterMutex; // guards mLastFrameCounter
    std::optional<uint32_t> mLastFrameCounter;

    std::mutex mClockMutex; // guards mTimestampLock
    TimestampLock mTimestampLock;
};

// "DmaSrc buffer stats: rx=<n> queued=<n> drop=<n> emit=<n>".
std::ostream& operator<<(std::ostream& os, const DmaSrcElement::Stats& stats);

// The frame duration of a frame-rate code in ns (rounded down); 0 for other codes.
uint64_t frameDurationNs(FrameRate rate);
