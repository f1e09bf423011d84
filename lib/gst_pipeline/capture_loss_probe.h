#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>

#include "util/log_rate_limit.h"

// Counts the captured audio that never reached the pipeline and tells it
// with one rate-limited line carrying the count, as the pipeline's other
// drops are told. Audio is lost when the capture is not read in time: the
// card overwrites what was not read (an overrun), or the source's own ring
// buffer does. The source times its buffers by their sample count, so
// either loss shows as a gap in the times: the ring buffer's at once (its
// sample offsets jump with the times), the card's once the sample-count
// times have fallen behind the clock and the source moves them on to the
// running time (the offsets follow on, and jump a buffer later). A gap in
// the offsets alone is the source starting or catching up, not a loss.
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

    // One buffer's times (nanoseconds, GST_CLOCK_TIME_NONE when unknown):
    // the samples lost before it, 0 for the first and for one that follows
    // on. Streaming thread.
    uint64_t see(uint64_t pts, uint64_t duration);

private:
    static GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    const uint64_t mRate;
    GstPad* mPad = nullptr; // a reference of its own
    gulong mProbe = 0;
    // Streaming thread: where the next buffer follows on.
    uint64_t mNextPts = GST_CLOCK_TIME_NONE;
    std::atomic<uint64_t> mLost{0};
    // One line per interval for the pipeline's run.
    LogRateLimit mLimit;
};
