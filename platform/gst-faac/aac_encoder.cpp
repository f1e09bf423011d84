/*
 * Runs audio through four software elements in a row (capsfilter, audioconvert, avenc_aac,
 * aacparse) inside a bin that shows one "sink" and one "src" pad. Properties are stored in the
 * instance under the object lock, and applySettings then copies bit rate and mid/side on to the
 * inner encoder. The children are made at instance init, which has no way to fail, so a missing
 * one stays null and changeState turns that into an error when the bin leaves NULL. Class init
 * must add the pad templates before the first instance is made, because the ghost pads are built
 * from them.
 */
#include "aac_encoder.h"

#include "omx_bin_parts.h"

GST_DEBUG_CATEGORY_STATIC(veltra_faac_debug);
#define GST_CAT_DEFAULT veltra_faac_debug

namespace {

// The device's encoder takes 16-bit interleaved audio of up to six channels
// and gives raw AAC-LC frames with their AudioSpecificConfig as codec_data
// (ADTS when downstream asks for it).
const char* const kSinkCaps = "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, "
                              "rate=(int){ 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, "
                              "64000, 88200, 96000 }, channels=(int)[ 1, 6 ]";
const char* const kSrcCaps = "audio/mpeg, mpegversion=(int)4, base-profile=(string)lc, "
                             "stream-format=(string){ raw, adts }, framed=(boolean)true, "
                             "rate=(int)[ 8000, 96000 ], channels=(int)[ 1, 6 ]";

// These numbers are the property's values as programs read them, and rateControlType registers the
// same ones.
enum RateControl { kRateControlVbr = 0, kRateControlAbr = 1 };

constexpr int kDefaultBitrate = 128000;
// Upper limit in the property's param spec. GObject checks a value against the spec before
// setProperty sees it, so no range check is repeated there.
constexpr int kMaxBitrate = 320000;

// The parent struct has to stay the first member, since GObject casts the same pointer between the
// two types.
struct VeltraAacEnc {
    GstBin parent;
    // Children, owned by the bin; null when a software element is missing.
    GstElement* filter;
    GstElement* convert;
    GstElement* encoder;
    GstElement* parser;
    // guarded by the object lock
    int bitrate;
    // Kept so that it can be read back; applySettings does not hand it to the encoder.
    int rateControl;
    gboolean midside;
};

struct VeltraAacEncClass {
    GstBinClass parentClass;
};

// GObject reserves property id 0, so PROP_0 takes it up and the real ids start at 1.
enum { PROP_0, PROP_BITRATE, PROP_RATE_CONTROL, PROP_MIDSIDE };

} // namespace

G_DEFINE_TYPE(VeltraAacEnc, veltra_aac_enc, GST_TYPE_BIN)

#define VELTRA_AAC_ENC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), veltra_aac_enc_get_type(), VeltraAacEnc))

namespace {

// The software encoder steers by bit rate in both rate-control modes: it has
// no quality-based mode, so "VBR encoding" keeps the requested average.
void applySettings(VeltraAacEnc* self)
{
    // Without the encoder child the properties can still be set and read; they just go nowhere.
    if (!self->encoder)
        return;
    // Copy under the lock and set after releasing it. The object lock is not recursive, and
    // g_object_set can run notify handlers; one that read this bin's properties would block in
    // getProperty.
    GST_OBJECT_LOCK(self);
    int bitrate = self->bitrate;
    gboolean midside = self->midside;
    GST_OBJECT_UNLOCK(self);
    g_object_set(self->encoder, "bitrate", bitrate, "aac-ms", midside, nullptr);
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    VeltraAacEnc* self = VELTRA_AAC_ENC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_BITRATE:
        self->bitrate = g_value_get_int(value);
        break;
    case PROP_RATE_CONTROL:
        self->rateControl = g_value_get_enum(value);
        break;
    case PROP_MIDSIDE:
        self->midside = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    // Release first: applySettings takes the same lock and would deadlock.
    GST_OBJECT_UNLOCK(self);
    applySettings(self);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    VeltraAacEnc* self = VELTRA_AAC_ENC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_BITRATE:
        g_value_set_int(value, self->bitrate);
        break;
    case PROP_RATE_CONTROL:
        g_value_set_enum(value, self->rateControl);
        break;
    case PROP_MIDSIDE:
        g_value_set_boolean(value, self->midside);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition)
{
    VeltraAacEnc* self = VELTRA_AAC_ENC(element);
    // Checked before the parent class runs, so that no child is started in an incomplete chain.
    // Later transitions need no check, as the bin cannot get past this one.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY
        && !(self->filter && self->convert && self->encoder && self->parser)) {
        GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("AAC encoder: a software element is missing"), (nullptr));
        return GST_STATE_CHANGE_FAILURE;
    }
    return GST_ELEMENT_CLASS(veltra_aac_enc_parent_class)->change_state(element, transition);
}

} // namespace

static void veltra_aac_enc_init(VeltraAacEnc* self)
{
    // The defaults come before applySettings below, which reads them. They match the defaults in
    // the param specs, so a fresh element reports what the specs promise.
    self->bitrate = kDefaultBitrate;
    self->rateControl = kRateControlAbr;
    self->midside = TRUE;

    using VeltraOmx::addChild;
    using VeltraOmx::addGhostPad;
    GstBin* bin = GST_BIN(self);
    self->filter = addChild(bin, "capsfilter", "input");
    self->convert = addChild(bin, "audioconvert", "convert");
    self->encoder = addChild(bin, "avenc_aac", "encoder");
    self->parser = addChild(bin, "aacparse", "parser");
    // The same caps as the sink pad template, enforced here on the real data. audioconvert then
    // turns the S16LE samples into the sample format that avenc_aac takes.
    if (self->filter) {
        GstCaps* caps = gst_caps_from_string(kSinkCaps);
        g_object_set(self->filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    // The argument list ends at the first null, so a missing child in the middle would quietly
    // link only the elements before it.
    if (self->filter && self->convert && self->encoder && self->parser)
        gst_element_link_many(self->filter, self->convert, self->encoder, self->parser, nullptr);
    applySettings(self);
    // Both pads are added even when their child is null. Pipelines can then still link the bin,
    // and the failure shows up as the error message from changeState.
    addGhostPad(GST_ELEMENT(self), self->filter, "sink");
    addGhostPad(GST_ELEMENT(self), self->parser, "src");
}

static void veltra_aac_enc_class_init(VeltraAacEncClass* klass)
{
    GST_DEBUG_CATEGORY_INIT(veltra_faac_debug, "veltrafaac", 0, "AAC encoder stand-in");
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        objectClass, PROP_BITRATE,
        g_param_spec_int("bitrate", "Bitrate", "Bit rate in bits per second", 0, kMaxBitrate, kDefaultBitrate, flags));
    g_object_class_install_property(objectClass, PROP_RATE_CONTROL,
                                    g_param_spec_enum("rate-control", "Rate control", "Encoding bit rate control",
                                                      VeltraFaac::rateControlType(), kRateControlAbr, flags));
    g_object_class_install_property(
        objectClass, PROP_MIDSIDE,
        g_param_spec_boolean("midside", "Mid/side", "Allow mid/side stereo coding", TRUE, flags));

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    elementClass->change_state = changeState;
    VeltraOmx::addPadTemplates(elementClass, kSinkCaps, kSrcCaps);
    gst_element_class_set_static_metadata(elementClass, "AAC audio encoder", "Codec/Encoder/Audio",
                                          "AAC-LC encoder (software stand-in)", "veltra");
}

namespace VeltraFaac {

GType aacEncoderType()
{
    return veltra_aac_enc_get_type();
}

GType rateControlType()
{
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        // Static because the type system keeps the pointer to this array instead of copying it.
        // The third field is the nick that gst-launch text may use, and the zero entry ends the
        // list.
        static const GEnumValue values[] = {
            {kRateControlVbr, "Variable bit rate by quality", "VBR encoding"},
            {kRateControlAbr, "Average bit rate", "ABR encoding"},
            {0, nullptr, nullptr},
        };
        // Publishes the type and wakes threads waiting in g_once_init_enter, so registration
        // happens once even when several threads ask together.
        g_once_init_leave(&type, g_enum_register_static("VeltraAacRateControl", values));
    }
    return type;
}

} // namespace VeltraFaac
