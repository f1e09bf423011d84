/*
 * Passes encoded H.264 or H.265 on with its bytes unchanged, while changing what the caps say
 * about it and, if an allocator is registered, where it lies in memory. During negotiation, query
 * and transformCaps tell the encoder what it may produce, with hardware profile names turned into
 * software ones; fixateCaps then writes the profile, level, tier and colorimetry downstream asked
 * for into the output caps. After that, prepareOutputBuffer handles each buffer. The codec is set
 * once at creation, while the length-prefix choice can change later under the object lock.
 */
#include "omx_output_stage.h"

#include <cstring>
#include <initializer_list>
#include <gst/base/gstbasetransform.h>

GST_DEBUG_CATEGORY_STATIC(omx_output_debug);
#define GST_CAT_DEFAULT omx_output_debug

using VeltraOmx::Codec;

namespace {

// codec is read without a lock because it is written only while the element is being made.
struct VeltraOmxOutputStage {
    GstBaseTransform parent;
    Codec codec;
    gboolean lengthPrefixed; // guarded by the object lock
};

struct VeltraOmxOutputStageClass {
    GstBaseTransformClass parentClass;
};

} // namespace

G_DEFINE_TYPE(VeltraOmxOutputStage, output_stage, GST_TYPE_BASE_TRANSFORM)

#define OUTPUT_STAGE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), output_stage_get_type(), VeltraOmxOutputStage))

namespace {

// Looked up by name for every buffer, so an allocator registered while a stream runs takes effect
// from the next one.
const char* const kAllocatorName = "gst-omx-enc-output-alloc";

// Hardware profile names that the software encoders know by another name.
struct ProfileAlias {
    Codec codec;
    const char* hardware;
    const char* software;
};
// Each entry maps one way, from hardware to software. The hardware name comes back in fixateCaps,
// which copies it from downstream's caps.
const ProfileAlias kProfileAliases[] = {
    {Codec::H265, "main-422", "main-422-10"},
    {Codec::H265, "main-422-intra", "main-422-10-intra"},
};

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("video/x-h264; video/x-h265"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                           GST_STATIC_CAPS("video/x-h264; video/x-h265"));

// Gives the codec and stream formats allowed at the moment, as caps the caller must release. The
// flag is copied under the lock so that the caps are built outside it.
GstCaps* streamFormats(VeltraOmxOutputStage* self)
{
    GST_OBJECT_LOCK(self);
    bool lengths = self->lengthPrefixed;
    GST_OBJECT_UNLOCK(self);
    if (self->codec == Codec::H264)
        return gst_caps_from_string(lengths ? "video/x-h264, stream-format=(string){ avc3, avc }"
                                            : "video/x-h264, stream-format=(string)byte-stream");
    return gst_caps_from_string(lengths ? "video/x-h265, stream-format=(string){ hev1, hvc1 }"
                                        : "video/x-h265, stream-format=(string)byte-stream");
}

// Replaces hardware profile names by the software encoder's in a string or
// a list of strings. An empty name leaves the profile to the encoder.
void mapProfileField(Codec codec, GstStructure* structure)
{
    const GValue* value = gst_structure_get_value(structure, "profile");
    if (!value)
        return;
    // A single name is replaced in place. Where the mapped name is empty, the field is removed,
    // which in caps means that any profile will do.
    if (G_VALUE_HOLDS_STRING(value)) {
        const char* mapped = VeltraOmx::softwareProfileName(codec, g_value_get_string(value));
        if (mapped && *mapped)
            gst_structure_set(structure, "profile", G_TYPE_STRING, mapped, nullptr);
        else
            gst_structure_remove_field(structure, "profile");
        return;
    }
    // A value that is neither a string nor a list stays as it is.
    if (!GST_VALUE_HOLDS_LIST(value))
        return;
    // The list is rebuilt instead of edited, since the structure's value is read-only here. For
    // H.265, { main, main-422 } becomes { main, main-422-10 }.
    GValue list = G_VALUE_INIT;
    g_value_init(&list, GST_TYPE_LIST);
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
        const GValue* item = gst_value_list_get_value(value, i);
        GValue mapped = G_VALUE_INIT;
        g_value_init(&mapped, G_TYPE_STRING);
        g_value_set_string(&mapped,
                           G_VALUE_HOLDS_STRING(item) ? VeltraOmx::softwareProfileName(codec, g_value_get_string(item))
                                                      : nullptr);
        // Appending moves the string into the list, so the value is unset only when it is left
        // out.
        if (g_value_get_string(&mapped) && *g_value_get_string(&mapped))
            gst_value_list_append_and_take_value(&list, &mapped);
        else
            g_value_unset(&mapped);
    }
    // The list moves into the structure and replaces the old value, so value must not be read
    // after this.
    gst_structure_take_value(structure, "profile", &list);
}

// A direction of SRC means that caps describe the output and the result describes the input; SINK
// is the reverse. The result belongs to the caller.
GstCaps* transformCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps, GstCaps* filter)
{
    VeltraOmxOutputStage* self = OUTPUT_STAGE(trans);
    GstCaps* result = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* structure = gst_structure_copy(gst_caps_get_structure(caps, i));
        if (direction == GST_PAD_SRC) {
            // What upstream may give for what downstream accepts: the software
            // encoder's profile name; level, tier and colorimetry are ours to
            // announce.
            mapProfileField(self->codec, structure);
        } else {
            // Towards downstream the profile stays open, so that caps naming the hardware profile
            // can still match; fixateCaps fills it in later.
            gst_structure_remove_field(structure, "profile");
        }
        // Removed in both directions: a level asked for downstream does not bind the encoder, and
        // a level from the encoder does not rule out a different one downstream.
        gst_structure_remove_fields(structure, "level", "tier", "colorimetry", nullptr);
        result = gst_caps_merge_structure(result, structure);
    }
    GstCaps* formats = streamFormats(self);
    // The stream format is the same on both sides because the bytes are not converted. This also
    // drops structures of the other codec.
    GstCaps* constrained = gst_caps_intersect(result, formats);
    gst_caps_unref(formats);
    gst_caps_unref(result);
    if (filter) {
        // With the filter first, the result follows the caller's order of preference.
        GstCaps* filtered = gst_caps_intersect_full(filter, constrained, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(constrained);
        constrained = filtered;
    }
    GST_DEBUG_OBJECT(self, "%s %" GST_PTR_FORMAT " -> %" GST_PTR_FORMAT,
                     direction == GST_PAD_SRC ? "upstream" : "downstream", caps, constrained);
    return constrained;
}

// Answers what upstream may send from the transformed downstream caps
// alone: the base class would put downstream's own caps first, handing its
// level to the software encoder, which refuses levels too small for the
// picture.
gboolean query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query)
{
    // Only the caps query on the sink pad is special; the base class answers the rest.
    if (direction != GST_PAD_SINK || GST_QUERY_TYPE(query) != GST_QUERY_CAPS)
        return GST_BASE_TRANSFORM_CLASS(output_stage_parent_class)->query(trans, direction, query);
    GstCaps* filter = nullptr;
    gst_query_parse_caps(query, &filter);
    GstCaps* downstream = gst_pad_peer_query_caps(GST_BASE_TRANSFORM_SRC_PAD(trans), nullptr);
    // ANY caps hold no structures, so transformCaps would loop zero times and return empty caps.
    // The source template stands in for them.
    if (gst_caps_is_any(downstream)) {
        gst_caps_unref(downstream);
        downstream = gst_pad_get_pad_template_caps(GST_BASE_TRANSFORM_SRC_PAD(trans));
    }
    // No filter is given here: it speaks of the sink side and is applied below, once the sink
    // template has been taken into account.
    GstCaps* caps = transformCaps(trans, GST_PAD_SRC, downstream, nullptr);
    gst_caps_unref(downstream);
    GstCaps* templ = gst_pad_get_pad_template_caps(GST_BASE_TRANSFORM_SINK_PAD(trans));
    GstCaps* result = gst_caps_intersect_full(caps, templ, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(templ);
    gst_caps_unref(caps);
    if (filter) {
        GstCaps* filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(result);
        result = filtered;
    }
    gst_query_set_caps_result(query, result);
    gst_caps_unref(result);
    return TRUE;
}

// Downstream's profile, level, tier and colorimetry win; where it names none,
// the stream's own values stay. The other fields are fixed by the input already, so the
// base class does not ask downstream: ask here.
GstCaps* fixateCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps, GstCaps* othercaps)
{
    // Fixating the input side has nothing to announce, so the base class does it.
    if (direction != GST_PAD_SINK)
        return GST_BASE_TRANSFORM_CLASS(output_stage_parent_class)->fixate_caps(trans, direction, caps, othercaps);
    // The reference to othercaps is ours, and one structure is enough for a final choice. Empty
    // caps go back at once, since they have no structure 0 to read below.
    othercaps = gst_caps_truncate(gst_caps_make_writable(othercaps));
    if (gst_caps_is_empty(othercaps))
        return othercaps;
    GstCaps* peer = gst_pad_peer_query_caps(GST_BASE_TRANSFORM_SRC_PAD(trans), nullptr);
    // Downstream's first structure counts as its wish. Empty or ANY caps express none, and the
    // stream's own values are then kept.
    const GstStructure* wanted = peer && !gst_caps_is_empty(peer) && !gst_caps_is_any(peer)
        ? gst_caps_get_structure(peer, 0)
        : nullptr;
    GST_DEBUG_OBJECT(trans, "downstream wants %" GST_PTR_FORMAT, peer);
    GstStructure* out = gst_caps_get_structure(othercaps, 0);
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    for (const char* field : {"profile", "level", "tier", "colorimetry"}) {
        const GValue* inValue = gst_structure_get_value(in, field);
        const GValue* wantedValue = wanted ? gst_structure_get_value(wanted, field) : nullptr;
        if (!wantedValue) {
            if (inValue)
                gst_structure_set_value(out, field, inValue);
        } else if (inValue && gst_value_intersect(nullptr, inValue, wantedValue)) {
            // The two values overlap, so the stream's own is kept: a high profile stream with
            // downstream taking { main, high } stays high.
            gst_structure_set_value(out, field, inValue);
        } else {
            // No overlap, or the stream does not say: downstream's value is announced. An H.265
            // stream labelled main-422-10 with main-422 wanted goes out as main-422.
            gst_structure_set_value(out, field, wantedValue);
            // A list is cut down to its first entry, so { high, main } gives high; a single value
            // stays.
            gst_structure_fixate_field(out, field);
        }
    }
    // wanted and its values point into peer, so it can be released only after the loop.
    if (peer)
        gst_caps_unref(peer);
    return gst_caps_fixate(othercaps);
}

// Decides which buffer the base class pushes. Returning the input itself means no copy; when
// another buffer is returned, the base class releases the input.
GstFlowReturn prepareOutputBuffer(GstBaseTransform* trans, GstBuffer* input, GstBuffer** output)
{
    GstAllocator* allocator = gst_allocator_find(kAllocatorName);
    if (!allocator) {
        *output = input;
        return GST_FLOW_OK;
    }
    gsize size = gst_buffer_get_size(input);
    GstBuffer* buffer = gst_buffer_new_allocate(allocator, size, nullptr);
    // The new memory holds its own reference to the allocator, so the one from the lookup can go,
    // whether or not the allocation worked.
    gst_object_unref(allocator);
    if (!buffer) {
        GST_ELEMENT_ERROR(trans, RESOURCE, NO_SPACE_LEFT, (nullptr),
                          ("no output buffer of %" G_GSIZE_FORMAT " bytes from %s", size, kAllocatorName));
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(trans, RESOURCE, WRITE, (nullptr), ("cannot map an output buffer"));
        return GST_FLOW_ERROR;
    }
    // Gathers the input into one block even if it is spread over several memories; a buffer of 100
    // and 50 bytes becomes one of 150.
    gst_buffer_extract(input, 0, map.data, size);
    gst_buffer_unmap(buffer, &map);
    // Copies flags, timestamps and metas but no memory, so key frame marks and times survive the
    // move.
    gst_buffer_copy_into(buffer, input, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    *output = buffer;
    return GST_FLOW_OK;
}

} // namespace

static void output_stage_class_init(VeltraOmxOutputStageClass* klass)
{
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Encoder output stage", "Codec/Encoder/Video",
                                          "Announces the requested stream fields and places the output", "Veltra");
    GstBaseTransformClass* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    transformClass->transform_caps = transformCaps;
    transformClass->fixate_caps = fixateCaps;
    transformClass->query = query;
    transformClass->prepare_output_buffer = prepareOutputBuffer;
    // Otherwise the base class would switch passthrough off whenever the input and output caps
    // differ, as they do when another profile or level is announced. This class has no transform
    // function to run in that case.
    transformClass->passthrough_on_same_caps = FALSE;
    GST_DEBUG_CATEGORY_INIT(omx_output_debug, "omxoutputstage", 0, "Encoder output stage");
}

static void output_stage_init(VeltraOmxOutputStage* self)
{
    self->codec = Codec::H264;
    self->lengthPrefixed = FALSE;
    // Passthrough leaves the data alone, yet prepareOutputBuffer is still called and may replace
    // the buffer.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

namespace VeltraOmx {

GstElement* makeOutputStage(Codec codec, const char* name)
{
    auto* self = static_cast<VeltraOmxOutputStage*>(g_object_new(output_stage_get_type(), "name", name, nullptr));
    // Replaces the default from init before anyone else holds the element, so no lock is needed.
    self->codec = codec;
    return GST_ELEMENT(self);
}

void setOutputLengthPrefixed(GstElement* stage, bool lengthPrefixed)
{
    VeltraOmxOutputStage* self = OUTPUT_STAGE(stage);
    GST_OBJECT_LOCK(self);
    self->lengthPrefixed = lengthPrefixed;
    GST_OBJECT_UNLOCK(self);
    // Makes the base class negotiate again before the next buffer. Without it, a running stream
    // would keep the caps chosen under the old flag.
    gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
}

// Null gives null, and a name without an entry for this codec comes back as the same pointer, so
// the result may live no longer than the argument. The match is exact: main-422 becomes
// main-422-10 for H.265 but stays main-422 for H.264.
const char* softwareProfileName(Codec codec, const char* profile)
{
    if (!profile)
        return nullptr;
    for (const ProfileAlias& alias : kProfileAliases)
        if (alias.codec == codec && strcmp(alias.hardware, profile) == 0)
            return alias.software;
    return profile;
}

} // namespace VeltraOmx
