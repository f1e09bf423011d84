/*
 * Turns each incoming frame into two field buffers, or hands it on untouched, depending on what
 * downstream accepts. The choice is made once per CAPS event in setCaps, which stores it in split
 * together with the two video infos; chain then follows it for every buffer. Caps must therefore
 * arrive before the first frame. The caps query is answered from downstream's caps, while the
 * allocation query is passed on only while frames go through whole.
 */
#include "omx_field_split.h"

#include <gst/video/video.h>

#include "omx_field_parts.h"

GST_DEBUG_CATEGORY_STATIC(omx_split_debug);
#define GST_CAT_DEFAULT omx_split_debug

namespace {

// The pad pointers are borrowed from the element, which owns its pads. frameInfo and fieldInfo
// hold usable values only while split is true.
struct VeltraOmxFieldSplit {
    GstElement parent;
    GstPad* sink;
    GstPad* src;
    // streaming thread only
    bool split;
    GstVideoInfo frameInfo; // the frames that come in
    GstVideoInfo fieldInfo; // the alternate fields that leave
};

struct VeltraOmxFieldSplitClass {
    GstElementClass parentClass;
};

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw; video/x-raw(format:Interlaced)"));

} // namespace

// The macro declares the class and instance init functions as static at global scope, so they are
// defined outside the anonymous namespace further down.
G_DEFINE_TYPE(VeltraOmxFieldSplit, veltra_omx_field_split, GST_TYPE_ELEMENT)

#define OMX_FIELD_SPLIT(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), veltra_omx_field_split_get_type(), VeltraOmxFieldSplit))

namespace {

gboolean sinkQuery(GstPad* pad, GstObject* parent, GstQuery* query)
{
    VeltraOmxFieldSplit* self = OMX_FIELD_SPLIT(parent);
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS)
        return VeltraOmx::answerSinkCapsQuery(self->src, &sinkTemplate, query, false);
    // Every caps is accepted here; the real decision falls in setCaps, where a refusal shows as a
    // failed CAPS event.
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
        gst_query_set_accept_caps_result(query, TRUE);
        return TRUE;
    }
    // This query is serialized with the buffers, so reading split here keeps to the streaming
    // thread. While splitting it fails, and upstream gets no proposal and allocates for itself.
    if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION)
        // Downstream's answer is for the fields, not for the frames.
        return !self->split && gst_pad_peer_query(self->src, query);
    return gst_pad_query_default(pad, parent, query);
}

bool setCaps(VeltraOmxFieldSplit* self, GstCaps* caps)
{
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        GST_ERROR_OBJECT(self, "not raw video: %" GST_PTR_FORMAT, caps);
        return false;
    }
    // Passing through is the starting point; split becomes true only once downstream has accepted
    // the field caps.
    self->split = false;
    // Whole frames are tried first, so a downstream that takes both forms gets them without a
    // copy.
    if (gst_pad_peer_query_accept_caps(self->src, caps))
        return gst_pad_push_event(self->src, gst_event_new_caps(caps));

    // Downstream wants something else: alternate fields of the same frames.
    self->frameInfo = info;
    // The caps made from this info keep the full frame height and carry the interlaced feature:
    // 320x240 frames become fields announced as 320x240 with 120 luma rows in each buffer.
    self->fieldInfo = VeltraOmx::withInterlaceMode(info, GST_VIDEO_INTERLACE_MODE_ALTERNATE);
    GstCaps* fields = gst_video_info_to_caps(&self->fieldInfo);
    if (!gst_pad_peer_query_accept_caps(self->src, fields)) {
        GST_WARNING_OBJECT(self, "downstream takes neither %" GST_PTR_FORMAT " nor its fields", caps);
        gst_caps_unref(fields);
        // The original caps still go out, so the result of the push reports the failed negotiation
        // to upstream.
        return gst_pad_push_event(self->src, gst_event_new_caps(caps));
    }
    self->split = true;
    GST_INFO_OBJECT(self, "splitting frames into %" GST_PTR_FORMAT, fields);
    bool pushed = gst_pad_push_event(self->src, gst_event_new_caps(fields));
    gst_caps_unref(fields);
    return pushed;
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event)
{
    VeltraOmxFieldSplit* self = OMX_FIELD_SPLIT(parent);
    // The CAPS event is not forwarded: setCaps sends one of its own. The parsed caps belong to the
    // event, so it is released only after setCaps is done with them.
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        bool done = setCaps(self, caps);
        gst_event_unref(event);
        return done;
    }
    return gst_pad_event_default(pad, parent, event);
}

// One field of a frame (every second row from firstRow) as a buffer of its own.
GstBuffer* extractField(VeltraOmxFieldSplit* self, GstVideoFrame* frame, guint firstRow)
{
    // The size is that of one field: for 320x240 NV12, 57600 bytes against 115200 for the frame.
    GstBuffer* out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&self->fieldInfo), nullptr);
    GstVideoFrame field;
    // A null return covers both a failed allocation and a failed map; chain turns it into an
    // element error.
    if (!out || !gst_video_frame_map(&field, &self->fieldInfo, out, GST_MAP_WRITE)) {
        if (out)
            gst_buffer_unref(out);
        return nullptr;
    }
    VeltraOmx::copyFieldRows(frame, &field, firstRow, VeltraOmx::FieldCopy::OutOfFrame);
    gst_video_frame_unmap(&field);
    return out;
}

// Takes ownership of the buffer: it is either pushed on whole or released here after its two
// fields have been made.
GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    VeltraOmxFieldSplit* self = OMX_FIELD_SPLIT(parent);
    if (!self->split)
        return gst_pad_push(self->src, buffer);
    GstVideoFrame frame;
    // One unreadable frame does not stop the stream: it is released and the flow stays OK.
    if (!gst_video_frame_map(&frame, &self->frameInfo, buffer, GST_MAP_READ)) {
        GST_WARNING_OBJECT(self, "a frame that does not map is dropped");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    // Both fields are copied out before the frame is unmapped. The buffer itself is kept, since
    // its metadata, duration and timestamp are still needed below.
    GstBuffer* fields[2] = {extractField(self, &frame, 0), extractField(self, &frame, 1)};
    gst_video_frame_unmap(&frame);
    GstFlowReturn result = GST_FLOW_OK;
    // A 40 ms frame gives two fields of 20 ms. An unknown duration stays unknown instead of being
    // halved.
    const GstClockTime half = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) / 2
                                                                   : GST_CLOCK_TIME_NONE;
    for (int i = 0; i < 2; ++i) {
        GstBuffer* out = fields[i];
        if (!out) {
            GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, (nullptr), ("no field buffer"));
            result = GST_FLOW_ERROR;
            continue;
        }
        // Once the top field has failed, by a missing buffer or by its push, the bottom field is
        // released unsent and the earlier result is returned.
        if (result != GST_FLOW_OK) {
            gst_buffer_unref(out);
            continue;
        }
        // Flags, timestamps and metas are copied, but no memory. This comes before the edits
        // below, which would otherwise be overwritten.
        gst_buffer_copy_into(out, buffer, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
        // The frame's video metadata described the frame, not this field.
        while (GstMeta* meta = gst_buffer_get_meta(out, GST_VIDEO_META_API_TYPE))
            gst_buffer_remove_meta(out, meta);
        // The top field flag is made of two bits, top-field-first and one-field, and a bottom
        // field has only the second. Without clearing both, a bottom field taken from a
        // top-field-first frame would read as a top field.
        GST_BUFFER_FLAG_UNSET(out, GST_VIDEO_BUFFER_FLAG_TOP_FIELD | GST_VIDEO_BUFFER_FLAG_RFF);
        GST_BUFFER_FLAG_SET(out,
                            GST_VIDEO_BUFFER_FLAG_INTERLACED
                                | (i == 0 ? GST_VIDEO_BUFFER_FLAG_TOP_FIELD : GST_VIDEO_BUFFER_FLAG_BOTTOM_FIELD));
        GST_BUFFER_DURATION(out) = half;
        // A frame at 80 ms lasting 40 ms has its bottom field at 100 ms. Without a known duration
        // both fields keep the frame's timestamp.
        if (i == 1 && GST_BUFFER_PTS_IS_VALID(buffer) && half != GST_CLOCK_TIME_NONE)
            GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer) + half;
        // A discontinuity lies before the frame, so only its first field reports it.
        if (i == 1)
            GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_DISCONT);
        result = gst_pad_push(self->src, out);
    }
    gst_buffer_unref(buffer);
    return result;
}

} // namespace

static void veltra_omx_field_split_class_init(VeltraOmxFieldSplitClass* klass)
{
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Field splitter", "Filter/Video",
                                          "Splits interlaced frames into alternate fields", "Veltra");
    // Class init runs before the first instance exists, so the category is ready for the log calls
    // above.
    GST_DEBUG_CATEGORY_INIT(omx_split_debug, "omxfieldsplit", 0, "Field splitter of the decoder bins");
}

static void veltra_omx_field_split_init(VeltraOmxFieldSplit* self)
{
    // The pads go live with these functions attached, while the state below starts as pass-through
    // until a CAPS event arrives.
    VeltraOmx::ConverterPads pads = VeltraOmx::addConverterPads(GST_ELEMENT(self), &sinkTemplate, &srcTemplate, chain,
                                                                sinkEvent, sinkQuery);
    self->sink = pads.sink;
    self->src = pads.src;
    self->split = false;
    gst_video_info_init(&self->frameInfo);
    gst_video_info_init(&self->fieldInfo);
}

namespace VeltraOmx {

GstElement* makeFieldSplit(const char* name)
{
    // Created straight from its type, so no element factory has to be registered.
    return GST_ELEMENT(g_object_new(veltra_omx_field_split_get_type(), "name", name, nullptr));
}

} // namespace VeltraOmx
