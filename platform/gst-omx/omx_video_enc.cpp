#include "omx_video_enc.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <gst/video/video.h>
#include <string>

#include "omx_enums.h"
#include "omx_bin_parts.h"
#include "omx_field_weave.h"
#include "omx_output_stage.h"

GST_DEBUG_CATEGORY_STATIC(omx_enc_debug);
#define GST_CAT_DEFAULT omx_enc_debug

using namespace VeltraOmx;

namespace {

struct EncoderSettings {
    gint controlRate = kControlRateVariable;
    guint targetBitrate = 5000; // kbit/s
    guint maxBitrate = 5000; // kbit/s
    guint maxQualityTarget = 14;
    guint gopLength = 30;
    gint gopMode = kGopModeBasic;
    guint bFrames = 0;
    gint gdrMode = kGdrDisabled;
    gint entropyMode = kEntropyCabac;
    guint scalingList = 1;
    gint nalHeader = kNalAnnexB;
    gint maxPictureSizes[3] = {0, 0, 0};
    guint minQp = 0;
    guint maxQp = 51;
    guint quantIFrames = 30;
    guint periodicityIdr = 0;
    gboolean fillerData = FALSE;
    guint cpbSize = 0;
    guint initialDelay = 0;
    guint intervalIntraframes = 0;
    gint aspectRatio = kAspectUnspecified;
    guint lookAhead = 0;
    gboolean prefetchBuffer = FALSE;
    guint numSlices = 1;
};

struct VeltraOmxVideoEnc {
    GstBin parent;
    // Children, owned by the bin; null when a software element is missing.
    GstElement* weave;
    GstElement* convert;
    GstElement* depth; // capsfilter before the encoder
    GstElement* encoder;
    GstElement* parser;
    GstElement* output;
    EncoderSettings* settings; // guarded by the object lock
    // Set before the pipeline streams, read on the streaming thread.
    std::atomic<bool> highDepthProfile;
};

struct VeltraOmxVideoEncClass {
    GstBinClass parentClass;
    Codec codec;
};

// The software encoders' own limits, kbit/s.
constexpr guint kX264MaxBitrate = 2048000;
constexpr guint kX265MaxBitrate = 102400;

} // namespace

G_DEFINE_ABSTRACT_TYPE(VeltraOmxVideoEnc, veltra_omx_video_enc, GST_TYPE_BIN)

#define OMX_VIDEO_ENC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), veltra_omx_video_enc_get_type(), VeltraOmxVideoEnc))
#define OMX_VIDEO_ENC_GET_CLASS(obj)                                                                                   \
    (G_TYPE_INSTANCE_GET_CLASS((obj), veltra_omx_video_enc_get_type(), VeltraOmxVideoEncClass))

namespace {

Codec codecOf(VeltraOmxVideoEnc* self)
{
    return OMX_VIDEO_ENC_GET_CLASS(self)->codec;
}

guint clampBitrate(Codec codec, guint kbps)
{
    return std::clamp(kbps, 1u, codec == Codec::H264 ? kX264MaxBitrate : kX265MaxBitrate);
}

// The profile that downstream fixes, or "". The level is not handed on: the
// software encoders refuse to open for a level too small for the picture,
// which the hardware does not, so they choose their level themselves and
// the output stage announces the one asked for.
std::string downstreamProfile(VeltraOmxVideoEnc* self)
{
    std::string profile;
    GstPad* src = gst_element_get_static_pad(GST_ELEMENT(self), "src");
    GstCaps* caps = src ? gst_pad_peer_query_caps(src, nullptr) : nullptr;
    if (caps && !gst_caps_is_empty(caps) && !gst_caps_is_any(caps)) {
        if (const char* text = gst_structure_get_string(gst_caps_get_structure(caps, 0), "profile"))
            profile = text;
    }
    if (caps)
        gst_caps_unref(caps);
    if (src)
        gst_object_unref(src);
    return profile;
}

void configureX264(VeltraOmxVideoEnc* self, const EncoderSettings& s, const std::string& profile)
{
    GstElement* x264 = self->encoder;
    gst_util_set_object_arg(G_OBJECT(x264), "speed-preset", "ultrafast");
    // One frame in, one frame out, as the hardware does: no frame threads,
    // which would hold pictures back, and no sliced threads, which would
    // choose the slice count. Explicit settings below override what the
    // tuning turns off.
    gst_util_set_object_arg(G_OBJECT(x264), "tune", "zerolatency");
    const guint slices = std::max(s.numSlices, 1u);
    g_object_set(x264, "sliced-threads", FALSE, "threads", 1u, "bframes", s.bFrames, "b-adapt", FALSE, "key-int-max",
                 s.gopLength, "cabac", s.entropyMode == kEntropyCabac, "qp-min", s.minQp, "qp-max", s.maxQp,
                 // A High profile stream uses the High tool that the fastest
                 // preset leaves out, so that it is not coded as Main.
                 "dct8x8", g_str_has_prefix(profile.c_str(), "high"), nullptr);
    if (s.controlRate == kControlRateDisable) {
        gst_util_set_object_arg(G_OBJECT(x264), "pass", "quant");
        g_object_set(x264, "quantizer", s.quantIFrames, nullptr);
    } else {
        gst_util_set_object_arg(G_OBJECT(x264), "pass", "cbr");
        if (s.targetBitrate)
            g_object_set(x264, "bitrate", clampBitrate(Codec::H264, s.targetBitrate), nullptr);
        if (s.cpbSize)
            g_object_set(x264, "vbv-buf-capacity", std::min(s.cpbSize, 10000u), nullptr);
    }
    std::string options = "scenecut=0:slices=" + std::to_string(slices);
    g_object_set(x264, "option-string", options.c_str(), nullptr);
    GST_INFO_OBJECT(self, "x264: gop %u, b-frames %u, %u kbit/s, options %s", s.gopLength, s.bFrames, s.targetBitrate,
                    options.c_str());
}

// x265's average bitrate alone drifts well above the target on busy
// pictures: a rate buffer holds it, as x264's does. Its peak rate is the
// target, or the maximum where the rate may vary; it holds the CPB size
// (600 ms, x264enc's default, when none is set) at that rate.
std::string x265RateBuffer(const EncoderSettings& s, guint target)
{
    const bool variable = s.controlRate == kControlRateVariable || s.controlRate == kControlRateVariableSkipFrames
        || s.controlRate == kControlRateCappedVariable;
    const guint peak = variable ? std::max(target, clampBitrate(Codec::H265, s.maxBitrate)) : target;
    const guint64 bufferMs = s.cpbSize ? std::min(s.cpbSize, 10000u) : 600u;
    const guint64 bufferKbit = std::max<guint64>(1, guint64(peak) * bufferMs / 1000);
    return ":vbv-maxrate=" + std::to_string(peak) + ":vbv-bufsize=" + std::to_string(bufferKbit);
}

void configureX265(VeltraOmxVideoEnc* self, const EncoderSettings& s)
{
    GstElement* x265 = self->encoder;
    gst_util_set_object_arg(G_OBJECT(x265), "speed-preset", "ultrafast");
    gst_util_set_object_arg(G_OBJECT(x265), "tune", "zerolatency");
    g_object_set(x265, "key-int-max", static_cast<gint>(std::min<guint>(s.gopLength, G_MAXINT)), nullptr);
    // No SEI with x265's own version and options: x265enc copies its stream
    // header with stray bytes behind that message, which can read as a
    // start code.
    std::string options = "info=0:scenecut=0:open-gop=0:b-adapt=0:repeat-headers=1:bframes=" + std::to_string(s.bFrames)
        + ":slices=" + std::to_string(std::max(s.numSlices, 1u)) + ":qpmin=" + std::to_string(s.minQp)
        + ":qpmax=" + std::to_string(s.maxQp);
    if (s.bFrames)
        // x265 looks further ahead than the longest run of B-frames.
        options += ":rc-lookahead=" + std::to_string(s.bFrames + 1);
    if (s.controlRate == kControlRateDisable) {
        g_object_set(x265, "qp", static_cast<gint>(std::min(s.quantIFrames, 51u)), nullptr);
    } else {
        g_object_set(x265, "qp", -1, nullptr);
        if (s.targetBitrate) {
            const guint target = clampBitrate(Codec::H265, s.targetBitrate);
            g_object_set(x265, "bitrate", target, nullptr);
            options += x265RateBuffer(s, target);
        }
    }
    g_object_set(x265, "option-string", options.c_str(), nullptr);
    GST_INFO_OBJECT(self, "x265: gop %u, %u kbit/s, options %s", s.gopLength, s.targetBitrate, options.c_str());
}

// Profiles that code more than 8 bits, by their software names.
bool highDepthProfile(Codec codec, const std::string& profile)
{
    const std::string name = profile.empty() ? "" : softwareProfileName(codec, profile.c_str());
    if (codec == Codec::H264)
        return g_str_has_prefix(name.c_str(), "high-10") || g_str_has_prefix(name.c_str(), "high-4:2:2")
            || g_str_has_prefix(name.c_str(), "high-4:4:4");
    return name.find("-10") != std::string::npos || name.find("-12") != std::string::npos;
}

// Hands the settings to the software elements; they read them when they
// open their encoder for the first caps.
void applySettings(VeltraOmxVideoEnc* self)
{
    GST_OBJECT_LOCK(self);
    EncoderSettings settings = *self->settings;
    GST_OBJECT_UNLOCK(self);
    const std::string profile = downstreamProfile(self);
    if (codecOf(self) == Codec::H264)
        configureX264(self, settings, profile);
    else
        configureX265(self, settings);
    setOutputLengthPrefixed(self->output, settings.nalHeader == kNalLen4Byte);
    self->highDepthProfile = highDepthProfile(codecOf(self), profile);
}

// x265enc puts a copy of its stream header in front of the first frame,
// copied as one run from where the first parameter set lies, which can take
// in stray bytes between the sets. With repeat-headers the frame itself
// already starts with the parameter sets, so that copy is dropped.
GstPadProbeReturn dropCopiedStreamHeader(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (gst_buffer_n_memory(buffer) < 2)
        return GST_PAD_PROBE_OK;
    const gsize headerSize = gst_memory_get_sizes(gst_buffer_peek_memory(buffer, 0), nullptr, nullptr);
    guint8 next[6] = {};
    if (gst_buffer_extract(buffer, headerSize, next, sizeof next) != sizeof next)
        return GST_PAD_PROBE_OK;
    // A VPS (NAL type 32) behind a three- or four-byte start code.
    const bool fourByte = next[0] == 0 && next[1] == 0 && next[2] == 0 && next[3] == 1 && (next[4] >> 1) == 32;
    const bool threeByte = next[0] == 0 && next[1] == 0 && next[2] == 1 && (next[3] >> 1) == 32;
    if (!fourByte && !threeByte)
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    gst_buffer_remove_memory(buffer, 0);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

// Deeper input keeps its depth where the profile allows it: the software
// encoders would otherwise be fed 8 bits.
GstPadProbeReturn onInputCaps(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* self = static_cast<VeltraOmxVideoEnc*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo video;
    const bool deep = gst_video_info_from_caps(&video, caps) && GST_VIDEO_INFO_COMP_DEPTH(&video, 0) > 8;
    GstCaps* keep = deep && self->highDepthProfile
        ? gst_caps_from_string("video/x-raw, format=(string){ I420_10LE, I422_10LE, Y444_10LE }")
        : nullptr;
    g_object_set(self->depth, "caps", keep, nullptr);
    if (keep)
        gst_caps_unref(keep);
    return GST_PAD_PROBE_OK;
}

bool running(VeltraOmxVideoEnc* self)
{
    GstState state = GST_STATE_NULL;
    GstState pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(GST_ELEMENT(self), &state, &pending, 0);
    return state >= GST_STATE_PAUSED || pending >= GST_STATE_PAUSED;
}

// The next frame that enters the encoder becomes a key frame.
void forceKeyFrame(VeltraOmxVideoEnc* self)
{
    GstPad* pad = gst_element_get_static_pad(self->encoder, "src");
    if (!pad)
        return;
    GST_INFO_OBJECT(self, "GOP length changed: forcing a key frame");
    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
}

void setMaxPictureSizes(EncoderSettings& s, const GValue* value)
{
    for (guint i = 0; i < 3; ++i) {
        s.maxPictureSizes[i] = 0;
        if (i >= gst_value_array_get_size(value))
            continue;
        const GValue* item = gst_value_array_get_value(value, i);
        if (G_VALUE_HOLDS_INT(item))
            s.maxPictureSizes[i] = g_value_get_int(item);
        else if (G_VALUE_HOLDS_UINT(item))
            s.maxPictureSizes[i] = static_cast<gint>(std::min<guint>(g_value_get_uint(item), G_MAXINT));
    }
}

void getMaxPictureSizes(const EncoderSettings& s, GValue* value)
{
    for (gint size : s.maxPictureSizes) {
        GValue item = G_VALUE_INIT;
        g_value_init(&item, G_TYPE_INT);
        g_value_set_int(&item, size);
        gst_value_array_append_and_take_value(value, &item);
    }
}

// What a property holds: the type of its value in the settings.
enum class PropertyKind { Uint, Enum, Boolean, SizeArray };

// One property of the element: its GParamSpec (name, blurb, range) and the field of
// the settings that holds its value. The property id is the row's index + 1.
struct PropertyRow {
    PropertyKind kind;
    const char* name;
    const char* blurb;
    guint EncoderSettings::*uintField;
    gint EncoderSettings::*intField; // an enum's value or a boolean
    GType (*enumType)();
    guint min, max;
    bool h264Only; // installed by the H.264 element alone
};

constexpr PropertyRow uintRow(const char* name, const char* blurb, guint EncoderSettings::*field, guint min, guint max,
                              bool h264Only = false)
{
    return {PropertyKind::Uint, name, blurb, field, nullptr, nullptr, min, max, h264Only};
}

constexpr PropertyRow enumRow(const char* name, const char* blurb, gint EncoderSettings::*field, GType (*type)(),
                              bool h264Only = false)
{
    return {PropertyKind::Enum, name, blurb, nullptr, field, type, 0, 0, h264Only};
}

constexpr PropertyRow booleanRow(const char* name, const char* blurb, gboolean EncoderSettings::*field)
{
    return {PropertyKind::Boolean, name, blurb, nullptr, field, nullptr, 0, 0, false};
}

constexpr PropertyRow sizeArrayRow(const char* name, const char* blurb)
{
    return {PropertyKind::SizeArray, name, blurb, nullptr, nullptr, nullptr, 0, 0, false};
}

using S = EncoderSettings;

// clang-format off
const PropertyRow kProperties[] = {
    enumRow("control-rate", "Rate control", &S::controlRate, controlRateType),
    uintRow("target-bitrate", "Target bitrate in kbit/s", &S::targetBitrate, 0, G_MAXUINT),
    uintRow("max-bitrate", "Maximum bitrate in kbit/s", &S::maxBitrate, 0, G_MAXUINT),
    uintRow("max-quality-target", "Quality target of capped variable rate", &S::maxQualityTarget, 0, 20),
    uintRow("gop-length", "Frames between key frames (0: encoder's choice)", &S::gopLength, 0, G_MAXINT),
    enumRow("gop-mode", "GOP structure", &S::gopMode, gopModeType),
    uintRow("b-frames", "B-frames between references", &S::bFrames, 0, 16),
    enumRow("gdr-mode", "Gradual decoder refresh", &S::gdrMode, gdrModeType),
    enumRow("entropy-mode", "Entropy coding", &S::entropyMode, entropyModeType, true),
    uintRow("scaling-list", "Scaling-list mode", &S::scalingList, 0, 3, true),
    enumRow("nal-header-type", "NAL unit framing", &S::nalHeader, nalHeaderType),
    sizeArrayRow("max-picture-sizes", "Maximum I, P and B picture sizes in kbit (0: unlimited)"),
    uintRow("min-qp", "Minimum QP", &S::minQp, 0, 51),
    uintRow("max-qp", "Maximum QP", &S::maxQp, 0, 51),
    uintRow("quant-i-frames", "Quantiser of I-frames", &S::quantIFrames, 0, 51),
    uintRow("periodicity-idr", "Frames between IDR pictures (0: first only)", &S::periodicityIdr, 0, G_MAXUINT),
    booleanRow("filler-data", "Pad to the bitrate with filler data", &S::fillerData),
    uintRow("cpb-size", "Coded picture buffer in ms (0: encoder default)", &S::cpbSize, 0, G_MAXUINT),
    uintRow("initial-delay", "Initial removal delay in ms (0: encoder default)", &S::initialDelay, 0, G_MAXUINT),
    uintRow("interval-intraframes", "Frames between intra frames", &S::intervalIntraframes, 0, G_MAXUINT),
    enumRow("aspect-ratio", "Display aspect ratio", &S::aspectRatio, aspectRatioType),
    uintRow("look-ahead", "Look-ahead frames", &S::lookAhead, 0, G_MAXUINT),
    booleanRow("prefetch-buffer", "Use the prefetch buffer", &S::prefetchBuffer),
    uintRow("num-slices", "Slices per picture", &S::numSlices, 1, 256),
};
// clang-format on

constexpr guint kPropertyCount = G_N_ELEMENTS(kProperties);

const PropertyRow* propertyRow(guint id)
{
    return id >= 1 && id <= kPropertyCount ? &kProperties[id - 1] : nullptr;
}

void storeValue(const PropertyRow& row, EncoderSettings& s, const GValue* value)
{
    switch (row.kind) {
    case PropertyKind::Uint:
        s.*row.uintField = g_value_get_uint(value);
        break;
    case PropertyKind::Enum:
        s.*row.intField = g_value_get_enum(value);
        break;
    case PropertyKind::Boolean:
        s.*row.intField = g_value_get_boolean(value);
        break;
    case PropertyKind::SizeArray:
        setMaxPictureSizes(s, value);
        break;
    }
}

void loadValue(const PropertyRow& row, const EncoderSettings& s, GValue* value)
{
    switch (row.kind) {
    case PropertyKind::Uint:
        g_value_set_uint(value, s.*row.uintField);
        break;
    case PropertyKind::Enum:
        g_value_set_enum(value, s.*row.intField);
        break;
    case PropertyKind::Boolean:
        g_value_set_boolean(value, s.*row.intField);
        break;
    case PropertyKind::SizeArray:
        getMaxPictureSizes(s, value);
        break;
    }
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    VeltraOmxVideoEnc* self = OMX_VIDEO_ENC(object);
    const PropertyRow* row = propertyRow(id);
    if (!row) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    EncoderSettings& s = *self->settings;
    const EncoderSettings before = s;
    storeValue(*row, s, value);
    const bool gopChanged = s.gopLength != before.gopLength;
    const bool bitrateChanged = s.targetBitrate != before.targetBitrate;
    const guint bitrate = s.targetBitrate;
    GST_OBJECT_UNLOCK(self);

    if (!self->encoder || !running(self))
        return;
    if (gopChanged)
        forceKeyFrame(self);
    if (bitrateChanged && bitrate)
        g_object_set(self->encoder, "bitrate", clampBitrate(codecOf(self), bitrate), nullptr);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    VeltraOmxVideoEnc* self = OMX_VIDEO_ENC(object);
    const PropertyRow* row = propertyRow(id);
    if (!row) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    loadValue(*row, *self->settings, value);
    GST_OBJECT_UNLOCK(self);
}

void constructed(GObject* object)
{
    G_OBJECT_CLASS(veltra_omx_video_enc_parent_class)->constructed(object);
    VeltraOmxVideoEnc* self = OMX_VIDEO_ENC(object);
    const bool h264 = codecOf(self) == Codec::H264;
    self->weave = makeFieldWeave("weave");
    gst_bin_add(GST_BIN(self), self->weave);
    self->convert = addChild(GST_BIN(self), "videoconvert", "convert");
    self->depth = addChild(GST_BIN(self), "capsfilter", "depth");
    self->encoder = addChild(GST_BIN(self), h264 ? "x264enc" : "x265enc", "encoder");
    self->parser = addChild(GST_BIN(self), h264 ? "h264parse" : "h265parse", "parser");
    self->output = makeOutputStage(codecOf(self), "output");
    gst_bin_add(GST_BIN(self), self->output);
    if (self->parser)
        // Parameter sets in front of every key frame, as the hardware writes them.
        g_object_set(self->parser, "config-interval", -1, nullptr);
    if (self->convert && self->depth && self->encoder && self->parser) {
        gst_element_link_many(self->weave, self->convert, self->depth, self->encoder, self->parser, self->output,
                              nullptr);
        GstPad* input = gst_element_get_static_pad(self->convert, "sink");
        gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onInputCaps, self, nullptr);
        gst_object_unref(input);
        if (!h264) {
            GstPad* coded = gst_element_get_static_pad(self->encoder, "src");
            gst_pad_add_probe(coded, GST_PAD_PROBE_TYPE_BUFFER, dropCopiedStreamHeader, nullptr, nullptr);
            gst_object_unref(coded);
        }
    }
    addGhostPad(GST_ELEMENT(self), self->weave, "sink");
    addGhostPad(GST_ELEMENT(self), self->output, "src");
}

void finalize(GObject* object)
{
    delete OMX_VIDEO_ENC(object)->settings;
    G_OBJECT_CLASS(veltra_omx_video_enc_parent_class)->finalize(object);
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition)
{
    VeltraOmxVideoEnc* self = OMX_VIDEO_ENC(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY
        && !(self->convert && self->depth && self->encoder && self->parser)) {
        GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, (nullptr),
                          ("the software encoder chain cannot be made (videoconvert, %s, %s)",
                           codecOf(self) == Codec::H264 ? "x264enc" : "x265enc",
                           codecOf(self) == Codec::H264 ? "h264parse" : "h265parse"));
        return GST_STATE_CHANGE_FAILURE;
    }
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
        applySettings(self);
    return GST_ELEMENT_CLASS(veltra_omx_video_enc_parent_class)->change_state(element, transition);
}

constexpr GParamFlags kFlags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS
                                                        | GST_PARAM_MUTABLE_PLAYING);

GParamSpec* paramSpec(const PropertyRow& row)
{
    const EncoderSettings d;
    switch (row.kind) {
    case PropertyKind::Uint:
        return g_param_spec_uint(row.name, row.name, row.blurb, row.min, row.max, d.*row.uintField, kFlags);
    case PropertyKind::Enum:
        return g_param_spec_enum(row.name, row.name, row.blurb, row.enumType(), d.*row.intField, kFlags);
    case PropertyKind::Boolean:
        return g_param_spec_boolean(row.name, row.name, row.blurb, d.*row.intField, kFlags);
    case PropertyKind::SizeArray:
        return gst_param_spec_array(
            row.name, row.name, row.blurb,
            g_param_spec_int("size", "size", "Picture size in kbit", 0, G_MAXINT, 0, G_PARAM_READWRITE), kFlags);
    }
    return nullptr;
}

// The class's own properties: the shared ones, or the H.264 element's.
// GObject does not inherit the property functions of a class that adds
// properties of its own, so each such class sets them.
void installProperties(GObjectClass* klass, bool h264Only)
{
    klass->set_property = setProperty;
    klass->get_property = getProperty;
    for (guint id = 1; id <= kPropertyCount; ++id) {
        if (kProperties[id - 1].h264Only == h264Only)
            g_object_class_install_property(klass, id, paramSpec(kProperties[id - 1]));
    }
}

} // namespace

static void veltra_omx_video_enc_class_init(VeltraOmxVideoEncClass* klass)
{
    GObjectClass* o = G_OBJECT_CLASS(klass);
    o->constructed = constructed;
    o->finalize = finalize;
    GST_ELEMENT_CLASS(klass)->change_state = changeState;

    installProperties(o, false);

    GST_DEBUG_CATEGORY_INIT(omx_enc_debug, "omxvideoenc", 0, "Hardware encoder stand-in");
}

static void veltra_omx_video_enc_init(VeltraOmxVideoEnc* self)
{
    self->settings = new EncoderSettings();
    self->weave = self->convert = self->depth = self->encoder = self->parser = self->output = nullptr;
    new (&self->highDepthProfile) std::atomic<bool>(false);
}

// The two codecs differ in their caps, their software encoder and the
// H.264-only entropy and scaling-list settings.

namespace {

struct VeltraOmxH264Enc {
    VeltraOmxVideoEnc parent;
};
struct VeltraOmxH264EncClass {
    VeltraOmxVideoEncClass parentClass;
};
struct VeltraOmxH265Enc {
    VeltraOmxVideoEnc parent;
};
struct VeltraOmxH265EncClass {
    VeltraOmxVideoEncClass parentClass;
};

#define RAW_FIELDS                                                                                                     \
    "format=(string){ NV12, NV16, NV12_10LE32, NV16_10LE32, I420, Y42B, I420_10LE, I422_10LE }, "                      \
    "width=(int)[ 16, 8192 ], height=(int)[ 16, 8192 ], framerate=(fraction)[ 0/1, 2147483647/1 ]"
// Progressive or interlaced frames, or alternate fields as the hardware takes them.
const char* const kRawCaps = "video/x-raw, " RAW_FIELDS "; video/x-raw(format:Interlaced), " RAW_FIELDS
                             ", interlace-mode=(string)alternate";
#undef RAW_FIELDS

} // namespace

G_DEFINE_TYPE(VeltraOmxH264Enc, veltra_omx_h264_enc, veltra_omx_video_enc_get_type())
G_DEFINE_TYPE(VeltraOmxH265Enc, veltra_omx_h265_enc, veltra_omx_video_enc_get_type())

static void veltra_omx_h264_enc_class_init(VeltraOmxH264EncClass* klass)
{
    reinterpret_cast<VeltraOmxVideoEncClass*>(klass)->codec = Codec::H264;
    installProperties(G_OBJECT_CLASS(klass), true);
    GstElementClass* e = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(e, "H.264 video encoder", "Codec/Encoder/Video/Hardware",
                                          "Hardware H.264 encoder interface over x264", "Veltra");
    addPadTemplates(e, kRawCaps,
                    "video/x-h264, stream-format=(string){ byte-stream, avc, avc3 }, alignment=(string)au");
}

static void veltra_omx_h264_enc_init(VeltraOmxH264Enc*) { }

static void veltra_omx_h265_enc_class_init(VeltraOmxH265EncClass* klass)
{
    reinterpret_cast<VeltraOmxVideoEncClass*>(klass)->codec = Codec::H265;
    GstElementClass* e = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(e, "H.265 video encoder", "Codec/Encoder/Video/Hardware",
                                          "Hardware H.265 encoder interface over x265", "Veltra");
    addPadTemplates(e, kRawCaps,
                    "video/x-h265, stream-format=(string){ byte-stream, hvc1, hev1 }, alignment=(string)au");
}

static void veltra_omx_h265_enc_init(VeltraOmxH265Enc*) { }

namespace VeltraOmx {

GType h264EncoderType()
{
    return veltra_omx_h264_enc_get_type();
}

GType h265EncoderType()
{
    return veltra_omx_h265_enc_get_type();
}

} // namespace VeltraOmx
