/*
 * Works out which caps a converter may take, builds its pads, derives the video info for another
 * interlace mode and moves rows between a field and a frame. The info made by withInterlaceMode
 * sizes and maps the buffers whose planes copyFieldRows then walks, so both of its frames must be
 * mapped before the call. Nothing is kept between calls.
 */
#include "omx_field_parts.h"

#include <cstring>

namespace VeltraOmx {

gboolean answerSinkCapsQuery(GstPad* src, GstStaticPadTemplate* sinkTemplate, GstQuery* query, bool fields)
{
    GstCaps* filter = nullptr;
    gst_query_parse_caps(query, &filter);
    GstCaps* downstream = gst_pad_peer_query_caps(src, nullptr);
    GstCaps* caps = nullptr;
    if (gst_caps_is_any(downstream)) {
        caps = gst_static_pad_template_get_caps(sinkTemplate);
    } else {
        caps = gst_caps_new_empty();
        for (guint i = 0; i < gst_caps_get_size(downstream); ++i) {
            // The copy is ours to change. Removing both interlace fields leaves them open, so a
            // downstream structure that names one interlace mode lets the others in too.
            GstStructure* structure = gst_structure_copy(gst_caps_get_structure(downstream, i));
            gst_structure_remove_fields(structure, "interlace-mode", "field-order", nullptr);
            // The field variant is merged before the plain one, so it ranks first. It needs a copy
            // of its own because a merge takes ownership of its structure.
            if (fields)
                caps = gst_caps_merge_structure_full(
                    caps, gst_structure_copy(structure),
                    gst_caps_features_new(GST_CAPS_FEATURE_FORMAT_INTERLACED, nullptr));
            caps = gst_caps_merge_structure(caps, structure);
        }
    }
    gst_caps_unref(downstream);
    if (filter) {
        // The filter goes first so that its order of preference survives. It belongs to the query
        // and is not released here.
        GstCaps* filtered = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = filtered;
    }
    gst_query_set_caps_result(query, caps);
    gst_caps_unref(caps);
    return TRUE;
}

ConverterPads addConverterPads(GstElement* element, GstStaticPadTemplate* sinkTemplate,
                               GstStaticPadTemplate* srcTemplate, GstPadChainFunction chain, GstPadEventFunction event,
                               GstPadQueryFunction query)
{
    ConverterPads pads;
    pads.sink = gst_pad_new_from_static_template(sinkTemplate, "sink");
    gst_pad_set_chain_function(pads.sink, chain);
    gst_pad_set_event_function(pads.sink, event);
    gst_pad_set_query_function(pads.sink, query);
    // The element takes over the pad's reference; the returned pointers hold none and last as long
    // as the element keeps its pads.
    gst_element_add_pad(element, pads.sink);
    pads.src = gst_pad_new_from_static_template(srcTemplate, "src");
    gst_element_add_pad(element, pads.src);
    return pads;
}

GstVideoInfo withInterlaceMode(const GstVideoInfo& info, GstVideoInterlaceMode mode)
{
    GstVideoInfo result;
    // This call resets all of result, so the assignments below must follow it. The height stays
    // that of the full frame even for alternate fields; the library halves the rows itself.
    gst_video_info_set_interlaced_format(&result, GST_VIDEO_INFO_FORMAT(&info), mode, GST_VIDEO_INFO_WIDTH(&info),
                                         GST_VIDEO_INFO_HEIGHT(&info));
    GST_VIDEO_INFO_FIELD_ORDER(&result) = GST_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST;
    result.fps_n = info.fps_n;
    result.fps_d = info.fps_d;
    result.par_n = info.par_n;
    result.par_d = info.par_d;
    result.colorimetry = info.colorimetry;
    result.chroma_site = info.chroma_site;
    return result;
}

void copyFieldRows(GstVideoFrame* frame, GstVideoFrame* field, guint firstRow, FieldCopy direction)
{
    const GstVideoFormatInfo* format = frame->info.finfo;
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(frame); ++plane) {
        gint components[GST_VIDEO_MAX_COMPONENTS];
        gst_video_format_info_component(format, plane, components);
        // The components of a plane share their height, so the first one serves. For NV12 at
        // height 1080, a field has 540 rows in plane 0 and 270 in plane 1.
        const guint rows = GST_VIDEO_FRAME_COMP_HEIGHT(field, components[0]);
        const gint frameStride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane);
        const gint fieldStride = GST_VIDEO_FRAME_PLANE_STRIDE(field, plane);
        // The strides can differ when a buffer brings its own layout; the smaller one keeps the
        // copy inside both rows.
        const gint bytes = MIN(frameStride, fieldStride);
        auto* frameRows = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane));
        auto* fieldRows = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(field, plane));
        for (guint row = 0; row < rows; ++row) {
            // With firstRow 1, field row 0 belongs to frame row 1 and field row 539 to frame row
            // 1079.
            guint8* inFrame = frameRows + gsize(2 * row + firstRow) * frameStride;
            guint8* inField = fieldRows + gsize(row) * fieldStride;
            if (direction == FieldCopy::IntoFrame)
                memcpy(inFrame, inField, bytes);
            else
                memcpy(inField, inFrame, bytes);
        }
    }
}

} // namespace VeltraOmx
