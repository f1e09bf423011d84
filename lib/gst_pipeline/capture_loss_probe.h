#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>

#include "util/log_rate_limit.h"

// Counts the captured audio that never reached the pipeline and tells it
// with one rate-limited line carrying the count, as the pipeline's other
// drops are told. Audio is lost when the capture is not read in time: the
// card overwrites what was not read (an overrun), or the source's own ring
// buffer does. Either shows in the source's buffers: a ring-buffer overrun
// as a gap in the sample offsets, a card's as sample-count times that fall
// behind the clock until the source moves them on to the running time (a
// gap in the timestamps). The larger of the two gaps is the audio lost.
//
//   CaptureLossProbe lost(48000);           // outlives the pipeline's run
//   lost.attach(alsasrcSrcPad);             // before the pipeline plays
//   ...
//   lost.lostSamples();
//
// Threads: attach and the destructor on the thread that builds and tears
// down the pipeline; the probe on the source's streaming thread;
// lostSamples from any thread.
class CaptureLossProbe {
public:
    explicit CaptureLossProbe(uint64_t rate)
        : mRate(rate)
    { }
    ~CaptureLossProbe();
    CaptureLossProbe(const CaptureLossProbe&) = delete;
    CaptureLossProbe& operator=(const CaptureLossProbe&) = delete;

    // Once; a second call is ignored.
    void attach(GstPad* pad);
    // Samples lost so far (per channel).
    uint64_t lostSamples() const { return mLost.load(); }

    // One buffer's place in the capture: the samples lost before it, 0 for
    // the first and for one that follows on. Offsets are sample numbers
    // (GST_BUFFER_OFFSET_NONE when unknown), times nanoseconds
    // (GST_CLOCK_TIME_NONE when unknown). Streaming thread.
    uint64_t see(uint64_t offset, uint64_t offsetEnd, uint64_t pts, uint64_t duration);

private:
    static GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    const uint64_t mRate;
    GstPad* mPad = nullptr; // a reference of its own
    gulong mProbe = 0;
    // Streaming thread: where the next buffer follows on.
    uint64_t mNextOffset = GST_BUFFER_OFFSET_NONE;
    uint64_t mNextPts = GST_CLOCK_TIME_NONE;
    std::atomic<uint64_t> mLost{0};
    // One line per interval for the pipeline's run.
    LogRateLimit mLimit;
};
