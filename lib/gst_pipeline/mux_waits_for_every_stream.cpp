#include "gst_pipeline/mux_waits_for_every_stream.h"

namespace {

// The muxer learns from its upstream latency query whether to time out: the
// answer each stream gives it says "not live", with its latencies kept.
GstPadProbeReturn answerNotLive(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (!query || GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return GST_PAD_PROBE_OK;
    gboolean live = FALSE;
    GstClockTime min = 0;
    GstClockTime max = GST_CLOCK_TIME_NONE;
    gst_query_parse_latency(query, &live, &min, &max);
    if (live)
        gst_query_set_latency(query, FALSE, min, max);
    return GST_PAD_PROBE_OK;
}

void watchSinkPad(GstPad* pad)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK)
        return;
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PULL),
                      answerNotLive, nullptr, nullptr);
}

void onPadAdded(GstElement*, GstPad* pad, gpointer)
{
    watchSinkPad(pad);
}

} // namespace

void muxWaitsForEveryStream(GstElement* muxer)
{
    if (!muxer)
        return;
    GstIterator* pads = gst_element_iterate_sink_pads(muxer);
    gst_iterator_foreach(
        pads, [](const GValue* item, gpointer) { watchSinkPad(GST_PAD(g_value_get_object(item))); }, nullptr);
    gst_iterator_free(pads);
    g_signal_connect(muxer, "pad-added", G_CALLBACK(onPadAdded), nullptr);
}
