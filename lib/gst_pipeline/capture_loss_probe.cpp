/*
 * Watches the buffers that pass a pad and turns a gap in their timestamps into a count of lost
 * samples. Each buffer's start is held against the end of the one before it, and its own end is
 * then kept for the next. The pad passes the buffer on whatever was found.
 */
#include "gst_pipeline/capture_loss_probe.h"

#include "util/log.h"

namespace {

constexpr uint64_t kNsPerMs = 1000 * 1000;
// Sample-count times are rounded to the nanosecond: a gap below this is not
// a loss.
constexpr uint64_t kTimeToleranceNs = 1000 * 1000;

} // namespace

CaptureLossProbe::~CaptureLossProbe()
{
    if (mPad) {
        // The callback holds a bare pointer to this object, so it must be off the pad before the
        // object goes.
        gst_pad_remove_probe(mPad, mProbe);
        gst_object_unref(mPad);
    }
}

void CaptureLossProbe::attach(GstPad* pad)
{
    if (mPad || !pad)
        return;
    mPad = GST_PAD(gst_object_ref(pad));
    mProbe = gst_pad_add_probe(mPad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, this, nullptr);
}

uint64_t CaptureLossProbe::see(uint64_t pts, uint64_t duration)
{
    uint64_t lost = 0;
    // At 48000 samples a second a gap of 500 ms scales to 24000 samples.
    if (pts != GST_CLOCK_TIME_NONE && mNextPts != GST_CLOCK_TIME_NONE && pts > mNextPts + kTimeToleranceNs)
        lost = gst_util_uint64_scale(pts - mNextPts, mRate, GST_SECOND);
    // An unknown time or duration clears the expectation, so the buffer after it counts no loss.
    mNextPts = pts != GST_CLOCK_TIME_NONE && duration != GST_CLOCK_TIME_NONE ? pts + duration : GST_CLOCK_TIME_NONE;
    if (lost == 0)
        return 0;
    const uint64_t total = mLost += lost;
    LOG_WARNING_LIMITED_BY(mLimit) << "Captured audio lost before " << pts / kNsPerMs
                                   << " ms: " << gst_util_uint64_scale(lost, 1000, mRate) << " ms ("
                                   << gst_util_uint64_scale(total, 1000, mRate) << " ms lost in all)";
    return lost;
}

GstPadProbeReturn CaptureLossProbe::onBuffer(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer)
        static_cast<CaptureLossProbe*>(self)->see(GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer));
    return GST_PAD_PROBE_OK;
}
