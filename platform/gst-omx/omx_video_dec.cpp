/*
 * Builds a video decoder as a bin with one chain inside: parser, libav decoder, videoconvert and
 * field split, reached through a "sink" and a "src" ghost pad. An abstract base type holds the
 * chain, the properties and the state handling, and the H.264 and H.265 subtypes add their codec,
 * metadata and pad caps. A subtype's class init stores the codec, which constructed reads to pick
 * the child elements. The step from NULL to READY then checks that the chain is complete and fixes
 * the start-up settings. Property calls and that step share the setting fields under the object
 * lock.
 */
#include "omx_video_dec.h"

#include <cerrno>
#include <cstdlib>

#include "omx_bin_parts.h"
#include "omx_field_split.h"

GST_DEBUG_CATEGORY_STATIC(omx_dec_debug);
#define GST_CAT_DEFAULT omx_dec_debug

using namespace VeltraOmx;

namespace {

struct VeltraOmxVideoDec {
    // Must stay the first member: GObject uses one pointer for the instance and for its parent
    // type.
    GstBin parent;
    // Children, owned by the bin; null when a software element is missing.
    GstElement* parser;
    GstElement* decoder;
    GstElement* convert;
    GstElement* split;
    // guarded by the object lock
    guint entropyBuffers;
    gboolean lowLatency;
    gboolean splitInput;
    // Holds the count from the last NULL to READY step, and 0 before the first one.
    guint extraInputBuffers;
};

struct VeltraOmxVideoDecClass {
    GstBinClass parentClass;
    // Filled in by each subtype's class init. The base type leaves it alone, which works because
    // an abstract type has no instances of its own.
    Codec codec;
};

enum { PROP_0, PROP_INTERNAL_ENTROPY_BUFFERS, PROP_LOW_LATENCY, PROP_SPLIT_INPUT, PROP_EXTRA_INPUT_BUFFERS };

const char* const kExtraBuffersVariable = "DEC_EXTRA_IP_BUFFERS";

} // namespace

// Also defines veltra_omx_video_dec_parent_class, through which constructed and changeState chain
// up, and declares the static init functions at global scope, so their definitions stay outside
// the unnamed namespace.
G_DEFINE_ABSTRACT_TYPE(VeltraOmxVideoDec, veltra_omx_video_dec, GST_TYPE_BIN)

#define OMX_VIDEO_DEC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), veltra_omx_video_dec_get_type(), VeltraOmxVideoDec))
#define OMX_VIDEO_DEC_GET_CLASS(obj)                                                                                   \
    (G_TYPE_INSTANCE_GET_CLASS((obj), veltra_omx_video_dec_get_type(), VeltraOmxVideoDecClass))

namespace {

Codec codecOf(VeltraOmxVideoDec* self)
{
    // The lookup gives the class of the instance's real type, so base code sees the codec of the
    // subtype.
    return OMX_VIDEO_DEC_GET_CLASS(self)->codec;
}

// The variable as the decoder library reads it: a decimal count; anything
// else counts as unset.
guint readExtraInputBuffers(VeltraOmxVideoDec* self)
{
    const char* text = g_getenv(kExtraBuffersVariable);
    // Unset and empty both give 0 without the warning below.
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good count.
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    // "12x" stops at the x and is refused through *end. The sign needs its own test because
    // strtoul accepts a minus and wraps: with a 64-bit unsigned long, "-18446744073709551615"
    // would come back as 1 and pass the range check.
    if (errno || *end || value > 1024 || text[0] == '-') {
        GST_WARNING_OBJECT(self, "ignoring %s=\"%s\"", kExtraBuffersVariable, text);
        return 0;
    }
    return static_cast<guint>(value);
}

// There is no case for extra-input-buffers, as GObject itself turns down writes to a read-only
// property.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    VeltraOmxVideoDec* self = OMX_VIDEO_DEC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_INTERNAL_ENTROPY_BUFFERS:
        self->entropyBuffers = g_value_get_uint(value);
        break;
    case PROP_LOW_LATENCY:
        self->lowLatency = g_value_get_boolean(value);
        break;
    case PROP_SPLIT_INPUT:
        self->splitInput = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    VeltraOmxVideoDec* self = OMX_VIDEO_DEC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_INTERNAL_ENTROPY_BUFFERS:
        g_value_set_uint(value, self->entropyBuffers);
        break;
    case PROP_LOW_LATENCY:
        g_value_set_boolean(value, self->lowLatency);
        break;
    case PROP_SPLIT_INPUT:
        g_value_set_boolean(value, self->splitInput);
        break;
    case PROP_EXTRA_INPUT_BUFFERS:
        g_value_set_uint(value, self->extraInputBuffers);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

// The children are made here and not in the instance init, because while the base type's init runs
// the instance still points to the base class, whose codec is not the subtype's.
void constructed(GObject* object)
{
    G_OBJECT_CLASS(veltra_omx_video_dec_parent_class)->constructed(object);
    VeltraOmxVideoDec* self = OMX_VIDEO_DEC(object);
    const bool h264 = codecOf(self) == Codec::H264;
    // The parser lets any framing in (start codes or lengths, any alignment).
    self->parser = addChild(GST_BIN(self), h264 ? "h264parse" : "h265parse", "parser");
    self->decoder = addChild(GST_BIN(self), h264 ? "avdec_h264" : "avdec_h265", "decoder");
    // Bridges the raw formats that libav gives and those that the field split accepts.
    self->convert = addChild(GST_BIN(self), "videoconvert", "convert");
    self->split = makeFieldSplit("split");
    gst_bin_add(GST_BIN(self), self->split);
    // Construction cannot report failure, so an incomplete chain is left unlinked here and
    // changeState raises the error.
    if (self->parser && self->decoder && self->convert)
        gst_element_link_many(self->parser, self->decoder, self->convert, self->split, nullptr);
    addGhostPad(GST_ELEMENT(self), self->parser, "sink");
    addGhostPad(GST_ELEMENT(self), self->split, "src");
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition)
{
    VeltraOmxVideoDec* self = OMX_VIDEO_DEC(element);
    // Runs before the parent's change_state, which moves the children, so the decoder has its
    // thread type before it leaves NULL.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        if (!(self->parser && self->decoder && self->convert)) {
            GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, (nullptr),
                              ("the software decoder chain cannot be made (%s, %s, videoconvert)",
                               codecOf(self) == Codec::H264 ? "h264parse" : "h265parse",
                               codecOf(self) == Codec::H264 ? "avdec_h264" : "avdec_h265"));
            // Returning without chaining up leaves the children in NULL.
            return GST_STATE_CHANGE_FAILURE;
        }
        guint extra = readExtraInputBuffers(self);
        GST_OBJECT_LOCK(self);
        self->extraInputBuffers = extra;
        // low-latency is sampled only here, so a later change waits for the next NULL to READY
        // step. The copy lets the decoder's property be set after the lock is released.
        gboolean lowLatency = self->lowLatency;
        GST_OBJECT_UNLOCK(self);
        GST_INFO_OBJECT(self, "%u extra input buffers", extra);
        // Frame threads hold pictures back; slice threads do not.
        gst_util_set_object_arg(G_OBJECT(self->decoder), "thread-type", lowLatency ? "slice" : "auto");
    }
    return GST_ELEMENT_CLASS(veltra_omx_video_dec_parent_class)->change_state(element, transition);
}

// G_PARAM_STATIC_STRINGS makes GObject keep the name and blurb pointers without copying, so they
// must be literals or live as long.
constexpr GParamFlags kFlags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

} // namespace

static void veltra_omx_video_dec_class_init(VeltraOmxVideoDecClass* klass)
{
    GObjectClass* o = G_OBJECT_CLASS(klass);
    // Both property functions must be set before the installs below, since GObject refuses a
    // writable property without a setter and a readable one without a getter. The subtypes need
    // none of their own: access goes to the class that installed the property.
    o->set_property = setProperty;
    o->get_property = getProperty;
    o->constructed = constructed;
    GST_ELEMENT_CLASS(klass)->change_state = changeState;
    g_object_class_install_property(o, PROP_INTERNAL_ENTROPY_BUFFERS,
                                    g_param_spec_uint("internal-entropy-buffers", "internal-entropy-buffers",
                                                      "Buffers between the entropy and the reconstruction stage", 0,
                                                      256, 5, kFlags));
    g_object_class_install_property(o, PROP_LOW_LATENCY,
                                    g_param_spec_boolean("low-latency", "low-latency",
                                                         "Output each picture as soon as it is decoded", FALSE,
                                                         kFlags));
    g_object_class_install_property(
        o, PROP_SPLIT_INPUT,
        g_param_spec_boolean("split-input", "split-input", "Input buffers may hold parts of a picture", FALSE, kFlags));
    g_object_class_install_property(
        o, PROP_EXTRA_INPUT_BUFFERS,
        g_param_spec_uint("extra-input-buffers", "extra-input-buffers",
                          "Extra input buffers read from DEC_EXTRA_IP_BUFFERS when the decoder starts", 0, G_MAXUINT, 0,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    GST_DEBUG_CATEGORY_INIT(omx_dec_debug, "omxvideodec", 0, "Hardware decoder stand-in");
}

static void veltra_omx_video_dec_init(VeltraOmxVideoDec* self)
{
    self->parser = self->decoder = self->convert = self->split = nullptr;
    // The properties lack G_PARAM_CONSTRUCT, so GObject does not apply their declared defaults.
    // These values have to match the ones in class init, such as the 5 here and there.
    self->entropyBuffers = 5;
    self->lowLatency = FALSE;
    self->splitInput = FALSE;
    self->extraInputBuffers = 0;
}

namespace {

// Adds no fields; the subtype exists to have a class structure, and so a codec, of its own.
struct VeltraOmxH264Dec {
    VeltraOmxVideoDec parent;
};
struct VeltraOmxH264DecClass {
    VeltraOmxVideoDecClass parentClass;
};
struct VeltraOmxH265Dec {
    VeltraOmxVideoDec parent;
};
struct VeltraOmxH265DecClass {
    VeltraOmxVideoDecClass parentClass;
};

// One field list serves both caps structures, so frames and alternate fields offer the same
// formats and sizes. The framerate range starts at 0/1, GStreamer's notation for a variable rate.
#define RAW_FIELDS                                                                                                     \
    "format=(string){ NV12, NV16, NV12_10LE32, NV16_10LE32 }, width=(int)[ 1, 8192 ], "                                \
    "height=(int)[ 1, 8192 ], framerate=(fraction)[ 0/1, 2147483647/1 ]"
// Frames, or alternate fields as the hardware gives interlaced video.
const char* const kRawCaps = "video/x-raw, " RAW_FIELDS "; video/x-raw(format:Interlaced), " RAW_FIELDS
                             ", interlace-mode=(string)alternate";
#undef RAW_FIELDS

} // namespace

G_DEFINE_TYPE(VeltraOmxH264Dec, veltra_omx_h264_dec, veltra_omx_video_dec_get_type())
G_DEFINE_TYPE(VeltraOmxH265Dec, veltra_omx_h265_dec, veltra_omx_video_dec_get_type())

static void veltra_omx_h264_dec_class_init(VeltraOmxH264DecClass* klass)
{
    // The cast holds because parentClass is the first member. Class init runs before the first
    // instance is made, so constructed finds the codec set.
    reinterpret_cast<VeltraOmxVideoDecClass*>(klass)->codec = Codec::H264;
    GstElementClass* e = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(e, "H.264 video decoder", "Codec/Decoder/Video/Hardware",
                                          "Hardware H.264 decoder interface over libav", "Veltra");
    addPadTemplates(e, "video/x-h264", kRawCaps);
}

static void veltra_omx_h264_dec_init(VeltraOmxH264Dec*) { }

static void veltra_omx_h265_dec_class_init(VeltraOmxH265DecClass* klass)
{
    // Writes to this type's own copy of the base class structure, so the H.264 type keeps its
    // value.
    reinterpret_cast<VeltraOmxVideoDecClass*>(klass)->codec = Codec::H265;
    GstElementClass* e = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(e, "H.265 video decoder", "Codec/Decoder/Video/Hardware",
                                          "Hardware H.265 decoder interface over libav", "Veltra");
    addPadTemplates(e, "video/x-h265", kRawCaps);
}

// G_DEFINE_TYPE requires this function; the base type's init has already set the fields.
static void veltra_omx_h265_dec_init(VeltraOmxH265Dec*) { }

namespace VeltraOmx {

// The first call registers the type, and the base type with it; later calls return the same GType.
GType h264DecoderType()
{
    return veltra_omx_h264_dec_get_type();
}

GType h265DecoderType()
{
    return veltra_omx_h265_dec_get_type();
}

} // namespace VeltraOmx
