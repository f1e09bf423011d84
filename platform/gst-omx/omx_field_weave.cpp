/*
 * Pairs a top field with the bottom field that follows and copies both into one new frame; other
 * video is handed on as it is. setCaps picks the mode from the incoming interlace mode alone, and
 * chain then either pushes the buffer or holds a top field in top until its partner comes. That
 * one pending field is the state to watch: new caps, a flush, a new segment, end of stream,
 * shutdown and finalize all release it through dropPendingField.
 */
#include "omx_field_weave.h"

#include <gst/video/video.h>

#include "omx_field_parts.h"

GST_DEBUG_CATEGORY_STATIC(omx_weave_debug);
#define GST_CAT_DEFAULT omx_weave_debug

namespace {

// top owns a reference, unlike the two pad pointers, which are borrowed from the element. The
// infos hold usable values only while weave is true.
struct VeltraOmxFieldWeave {
    GstElement parent;
    GstPad* sink;
    GstPad* src;
    // streaming thread only
    bool weave;
    GstVideoInfo fieldInfo; // the alternate-field stream
    GstVideoInfo frameInfo; // the interleaved frames made of it
    GstBuffer* top; // a top field waiting for its bottom field
};

struct VeltraOmxFieldWeaveClass {
    GstElementClass parentClass;
};

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw; video/x-raw(format:Interlaced)"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                           GST_STATIC_CAPS("video/x-raw"));

} // namespace

// Besides the type, the macro provides the parent class pointer that changeState and finalize
// chain up through, and declares the init functions at global scope.
G_DEFINE_TYPE(VeltraOmxFieldWeave, veltra_omx_field_weave, GST_TYPE_ELEMENT)

#define OMX_FIELD_WEAVE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), veltra_omx_field_weave_get_type(), VeltraOmxFieldWeave))

namespace {

void dropPendingField(VeltraOmxFieldWeave* self)
{
    // Clearing the pointer after the release lets the cleanup paths call this repeatedly without
    // releasing twice.
    if (self->top) {
        gst_buffer_unref(self->top);
        self->top = nullptr;
    }
}

gboolean sinkQuery(GstPad* pad, GstObject* parent, GstQuery* query)
{
    VeltraOmxFieldWeave* self = OMX_FIELD_WEAVE(parent);
    // The last argument adds the alternate-field form to each structure downstream offers, ranked
    // before whole frames.
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS)
        return VeltraOmx::answerSinkCapsQuery(self->src, &sinkTemplate, query, true);
    // Accepted without a look: setCaps judges the caps when the event comes, and a failure there
    // fails the event.
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
        gst_query_set_accept_caps_result(query, TRUE);
        return TRUE;
    }
    // While weaving the query fails, so upstream allocates its field buffers without a proposal.
    // Otherwise the same buffers reach downstream and its answer fits.
    if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION)
        // Downstream's answer is for the frames, not for the fields.
        return !self->weave && gst_pad_peer_query(self->src, query);
    return gst_pad_query_default(pad, parent, query);
}

bool setCaps(VeltraOmxFieldWeave* self, GstCaps* caps)
{
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        GST_ERROR_OBJECT(self, "not raw video: %" GST_PTR_FORMAT, caps);
        return false;
    }
    // A pending field has the layout of the old caps and must not be mapped with the new
    // fieldInfo.
    dropPendingField(self);
    // Downstream is not asked here: alternate fields are always woven, and every other mode goes
    // through, interleaved frames included.
    self->weave = GST_VIDEO_INFO_INTERLACE_MODE(&info) == GST_VIDEO_INTERLACE_MODE_ALTERNATE;
    if (!self->weave)
        return gst_pad_push_event(self->src, gst_event_new_caps(caps));
    self->fieldInfo = info;
    // The size and rate are carried over unchanged, since the caps of alternate fields already
    // give the full frame height.
    self->frameInfo = VeltraOmx::withInterlaceMode(info, GST_VIDEO_INTERLACE_MODE_INTERLEAVED);
    GstCaps* frames = gst_video_info_to_caps(&self->frameInfo);
    GST_INFO_OBJECT(self, "weaving fields into %" GST_PTR_FORMAT, frames);
    bool pushed = gst_pad_push_event(self->src, gst_event_new_caps(frames));
    gst_caps_unref(frames);
    return pushed;
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event)
{
    VeltraOmxFieldWeave* self = OMX_FIELD_WEAVE(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        bool done = setCaps(self, caps);
        // setCaps has pushed a CAPS event of its own, so this one ends here instead of going on.
        gst_event_unref(event);
        return done;
    }
    // A field from before one of these events must not pair with one from after it. These events
    // are serialized with the buffers, so touching top is allowed here; each is still forwarded
    // below.
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_EOS:
    case GST_EVENT_SEGMENT:
        dropPendingField(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

// Borrows both fields, which the caller releases whatever the result. A missing output buffer is
// an element error, while an unreadable field costs only this frame.
GstFlowReturn weave(VeltraOmxFieldWeave* self, GstBuffer* top, GstBuffer* bottom)
{
    GstBuffer* out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&self->frameInfo), nullptr);
    GstVideoFrame frame, topField, bottomField;
    if (!out || !gst_video_frame_map(&frame, &self->frameInfo, out, GST_MAP_WRITE)) {
        if (out)
            gst_buffer_unref(out);
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, (nullptr), ("no frame buffer"));
        return GST_FLOW_ERROR;
    }
    // The maps are taken one by one so that a failure undoes just those already made: if the
    // bottom field fails, the top field is unmapped here and the frame below.
    bool mapped = gst_video_frame_map(&topField, &self->fieldInfo, top, GST_MAP_READ);
    if (mapped && !gst_video_frame_map(&bottomField, &self->fieldInfo, bottom, GST_MAP_READ)) {
        gst_video_frame_unmap(&topField);
        mapped = false;
    }
    if (!mapped) {
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(out);
        GST_WARNING_OBJECT(self, "a field that does not map is dropped");
        return GST_FLOW_OK;
    }
    // The two copies fill alternate rows and together cover the frame: top field rows 0, 1, 2 go
    // to frame rows 0, 2, 4, bottom field rows to 1, 3, 5.
    VeltraOmx::copyFieldRows(&frame, &topField, 0, VeltraOmx::FieldCopy::IntoFrame);
    VeltraOmx::copyFieldRows(&frame, &bottomField, 1, VeltraOmx::FieldCopy::IntoFrame);
    gst_video_frame_unmap(&bottomField);
    gst_video_frame_unmap(&topField);
    gst_video_frame_unmap(&frame);

    // Copied before the flag, duration and meta edits, which have to change the copy. The output
    // takes the top field's timestamp this way.
    gst_buffer_copy_into(out, top, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    // This clears the one-field bit along with top-field-first; the next line sets the latter
    // again, so the buffer reads as a whole frame with its top field first.
    GST_BUFFER_FLAG_UNSET(out, GST_VIDEO_BUFFER_FLAG_TOP_FIELD);
    GST_BUFFER_FLAG_SET(out, GST_VIDEO_BUFFER_FLAG_INTERLACED | GST_VIDEO_BUFFER_FLAG_TFF);
    // Two fields of 20 ms make a frame of 40 ms. If either duration is unknown, the top field's
    // value stays as copied.
    if (GST_BUFFER_DURATION_IS_VALID(top) && GST_BUFFER_DURATION_IS_VALID(bottom))
        GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(top) + GST_BUFFER_DURATION(bottom);
    // The fields' video metadata described their own layout.
    while (GstMeta* meta = gst_buffer_get_meta(out, GST_VIDEO_META_API_TYPE))
        gst_buffer_remove_meta(out, meta);
    return gst_pad_push(self->src, out);
}

// Takes ownership of the buffer: it is pushed on, kept as the pending top field, or released.
GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    VeltraOmxFieldWeave* self = OMX_FIELD_WEAVE(parent);
    if (!self->weave)
        return gst_pad_push(self->src, buffer);
    // A buffer without field flags counts as a top field, because the test matches nothing but the
    // exact bottom field pattern.
    if (!GST_VIDEO_BUFFER_IS_BOTTOM_FIELD(buffer)) {
        if (self->top)
            GST_DEBUG_OBJECT(self, "a top field without its bottom field is dropped");
        // For the order top A, top B, bottom B, field A is released here and B is woven with its
        // own partner.
        dropPendingField(self);
        self->top = buffer;
        return GST_FLOW_OK;
    }
    if (!self->top) {
        GST_DEBUG_OBJECT(self, "a bottom field without its top field is dropped");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    // The pending slot is emptied first and the reference moves to a local variable, so it is
    // released exactly once below.
    GstBuffer* top = self->top;
    self->top = nullptr;
    GstFlowReturn result = weave(self, top, buffer);
    gst_buffer_unref(top);
    gst_buffer_unref(buffer);
    return result;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition)
{
    // The parent goes first: on the way to READY it deactivates the pads and so stops streaming,
    // after which top can be touched from this thread.
    GstStateChangeReturn result =
        GST_ELEMENT_CLASS(veltra_omx_field_weave_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
        dropPendingField(OMX_FIELD_WEAVE(element));
    return result;
}

void finalize(GObject* object)
{
    // Covers an element that goes away without the PAUSED to READY step. The parent's finalize
    // must come last because it ends the object.
    dropPendingField(OMX_FIELD_WEAVE(object));
    G_OBJECT_CLASS(veltra_omx_field_weave_parent_class)->finalize(object);
}

} // namespace

// Two base class methods are overridden because this element, with its pending field, has
// something to release on shutdown.
static void veltra_omx_field_weave_class_init(VeltraOmxFieldWeaveClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = finalize;
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    elementClass->change_state = changeState;
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Field weaver", "Filter/Video",
                                          "Weaves alternate fields into interlaced frames", "Veltra");
    GST_DEBUG_CATEGORY_INIT(omx_weave_debug, "omxfieldweave", 0, "Field weaver of the encoder bins");
}

static void veltra_omx_field_weave_init(VeltraOmxFieldWeave* self)
{
    VeltraOmx::ConverterPads pads = VeltraOmx::addConverterPads(GST_ELEMENT(self), &sinkTemplate, &srcTemplate, chain,
                                                                sinkEvent, sinkQuery);
    self->sink = pads.sink;
    self->src = pads.src;
    // Fields are not woven before the first CAPS event has set the mode and both infos.
    self->weave = false;
    self->top = nullptr;
    gst_video_info_init(&self->fieldInfo);
    gst_video_info_init(&self->frameInfo);
}

namespace VeltraOmx {

GstElement* makeFieldWeave(const char* name)
{
    // Made from the type itself, so it works without a registered element factory.
    return GST_ELEMENT(g_object_new(veltra_omx_field_weave_get_type(), "name", name, nullptr));
}

} // namespace VeltraOmx
