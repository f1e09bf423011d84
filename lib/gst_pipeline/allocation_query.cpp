/*
 * Answers allocation queries in a pad probe by adding to the query what the sink supports and how
 * many buffers it wants.
 */
#include "gst_pipeline/allocation_query.h"

#include <gst/video/video.h>

#include "gst_pipeline/dma_sink.h"

GstPadProbeReturn answerAllocationQuery(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    const auto* sink = static_cast<const DmaSinkElement*>(data);
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (!sink || !query || GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    if (const uint32_t count = sink->extraOutputBuffers()) {
        GstCaps* caps = nullptr;
        // The caps still belong to the query, so they are not unreferenced here.
        gst_query_parse_allocation(query, &caps, nullptr);
        GstVideoInfo video;
        // A null pool leaves its creation to upstream; the final 0 sets no maximum.
        if (caps && gst_video_info_from_caps(&video, caps))
            gst_query_add_allocation_pool(query, nullptr, guint(GST_VIDEO_INFO_SIZE(&video)), count, 0);
    }
    // Ends the query here as answered, so it does not travel on to the sink element.
    return GST_PAD_PROBE_HANDLED;
}
