#include "gst_pipeline/capture_time_probe.h"

#include <ctime>

#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_ptr.h"

uint64_t monotonicRawNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return uint64_t(now.tv_sec) * 1000000000ULL + uint64_t(now.tv_nsec);
}

namespace {

// How long ago, on the pipeline's clock, the buffer's running time came; 0
// when that cannot be told (no clock yet, no timestamp, no time segment).
uint64_t lateness(GstPad* pad, GstBuffer* buffer)
{
    if (!GST_BUFFER_PTS_IS_VALID(buffer))
        return 0;
    GstObjectPtr<GstElement> element(gst_pad_get_parent_element(pad));
    GstObjectPtr<GstClock> clock(element ? gst_element_get_clock(element.get()) : nullptr);
    GstPtr<GstEvent> segmentEvent(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
    if (!clock || !segmentEvent)
        return 0;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segmentEvent.get(), &segment);
    if (segment->format != GST_FORMAT_TIME)
        return 0;
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (!GST_CLOCK_TIME_IS_VALID(running))
        return 0;
    const GstClockTime due = gst_element_get_base_time(element.get()) + running;
    const GstClockTime now = gst_clock_get_time(clock.get());
    return now > due ? now - due : 0;
}

GstPadProbeReturn stampBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    // A live source that was starved sends the frames it owes back to back:
    // each keeps the time it was due, so that what follows sees them late
    // rather than as a burst faster than the frame rate.
    const uint64_t late = lateness(pad, buffer);
    const uint64_t captured = monotonicRawNs() - late;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    gst_buffer_add_veltra_frame_meta(buffer, 0, captured);
    return GST_PAD_PROBE_OK;
}

} // namespace

bool addCaptureTimeProbe(GstElement* element, const char* padName)
{
    GstPad* pad = element ? gst_element_get_static_pad(element, padName) : nullptr;
    if (!pad)
        return false;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stampBuffer, nullptr, nullptr);
    gst_object_unref(pad);
    return true;
}
