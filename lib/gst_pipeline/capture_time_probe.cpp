#include "gst_pipeline/capture_time_probe.h"

#include <ctime>

#include "gst_pipeline/frame_metadata.h"

uint64_t monotonicRawNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return uint64_t(now.tv_sec) * 1000000000ULL + uint64_t(now.tv_nsec);
}

namespace {

GstPadProbeReturn stampBuffer(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    gst_buffer_add_veltra_frame_meta(buffer, 0, monotonicRawNs());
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
