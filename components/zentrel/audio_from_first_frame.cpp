/*
 * Holds audio back with a pad probe until the source knows its first raw frame's time, then drops
 * the buffers that end by that time.
 */
#include "audio_from_first_frame.h"

namespace {

// audio's streaming thread
GstPadProbeReturn dropAudioBeforeFirstFrame(GstPad*, GstPadProbeInfo* info, gpointer source)
{
    const std::optional<uint64_t> first = static_cast<const DmaSrcElement*>(source)->firstRawPts();
    if (!first)
        return GST_PAD_PROBE_DROP;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // A buffer without a valid time or duration passes. With the first frame at 100 ms, a 20 ms
    // buffer from 80 is dropped, one from 81 passes.
    if (buffer && GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer)
        && GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer) <= *first)
        return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_OK;
}

} // namespace

void startAudioWithFirstFrame(GstElement* audioOut, const DmaSrcElement& source)
{
    GstPad* pad = gst_element_get_static_pad(audioOut, "src");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, dropAudioBeforeFirstFrame, const_cast<DmaSrcElement*>(&source),
                      nullptr);
    gst_object_unref(pad);
}
