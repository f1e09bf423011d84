/*
 * Builds the four-element encoding stage and tells in advance which bit rates its encoder accepts.
 * The codec picks the encoder's factory once, in the constructor; a codec without one leaves
 * mEncoder null, and the later calls test for that. A caller constructs the stage, adds it to a
 * pipeline with addTo() and then links and sets it up with configure(). takesBitRate() is
 * independent of any stage: it makes a throwaway encoder and reads the limits from its property.
 */
#include "gst_pipeline/encoder_bin.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "gst_pipeline/gst_ptr.h"
#include "util/log.h"

namespace {

// The encoder's factory for a codec, null for a codec without one.
const char* encoderFactory(uint32_t codecType)
{
    switch (codecType) {
    case EncoderBin::kCodecAac:
        return "faac";
    case EncoderBin::kCodecAc3:
        return "avenc_ac3_fixed";
    default:
        return nullptr;
    }
}

// The bit rates an AC-3 stream can have at 48 kHz (its frame size codes).
constexpr uint32_t kAc3BitRates[] = {32000,  40000,  48000,  56000,  64000,  80000,  96000,  112000, 128000, 160000,
                                     192000, 224000, 256000, 320000, 384000, 448000, 512000, 576000, 640000};

// The range of an integer property, false for a property of another type.
bool integerRange(const GParamSpec* property, int64_t& minimum, uint64_t& maximum)
{
    // The G_PARAM_SPEC_* casts fit one type each, so the value type is tested first. Signed and
    // unsigned limits share one pair of outputs: a negative maximum becomes 0, and an unsigned
    // 64-bit minimum is capped at INT64_MAX.
    const GType type = G_PARAM_SPEC_VALUE_TYPE(property);
    if (type == G_TYPE_INT) {
        minimum = G_PARAM_SPEC_INT(property)->minimum;
        maximum = uint64_t(std::max(0, G_PARAM_SPEC_INT(property)->maximum));
    } else if (type == G_TYPE_UINT) {
        minimum = G_PARAM_SPEC_UINT(property)->minimum;
        maximum = G_PARAM_SPEC_UINT(property)->maximum;
    } else if (type == G_TYPE_INT64) {
        minimum = G_PARAM_SPEC_INT64(property)->minimum;
        maximum = uint64_t(std::max<gint64>(0, G_PARAM_SPEC_INT64(property)->maximum));
    } else if (type == G_TYPE_UINT64) {
        minimum = int64_t(std::min<guint64>(G_PARAM_SPEC_UINT64(property)->minimum, INT64_MAX));
        maximum = G_PARAM_SPEC_UINT64(property)->maximum;
    } else {
        return false;
    }
    return true;
}

} // namespace

bool EncoderBin::takesBitRate(uint32_t codecType, uint32_t bitRate, std::string& takes)
{
    // This text stands for each early return below; it is replaced only once the range is known.
    takes = "no bit rate";
    const char* factory = encoderFactory(codecType);
    if (!factory)
        return false;
    // Made directly rather than with Element::make(), which would end the program for a missing
    // plugin; here that is an ordinary false.
    GstObjectPtr<GstElement> encoder(gst_element_factory_make(factory, nullptr));
    if (!encoder)
        return false;
    gst_object_ref_sink(encoder.get()); // the floating reference becomes the one held
    const GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder.get()), "bitrate");
    int64_t minimum = 0;
    uint64_t maximum = 0;
    if (!property || !integerRange(property, minimum, maximum))
        return false;
    std::ostringstream text;
    // Widening to 64 bits keeps the comparison with a negative minimum signed and large rates
    // positive: 4294967295 does not turn into -1 but fails against a maximum of 320000.
    bool taken = int64_t(bitRate) >= minimum && bitRate <= maximum;
    if (codecType == kCodecAc3) {
        // Being in the range is not enough for AC-3: 100000 lies between 96000 and 112000 and is
        // refused.
        taken = taken && std::find(std::begin(kAc3BitRates), std::end(kAc3BitRates), bitRate) != std::end(kAc3BitRates);
        const char* separator = "";
        for (uint32_t rate : kAc3BitRates) {
            // The same range test as for the verdict, so the text names only rates that would be
            // accepted.
            if (int64_t(rate) >= minimum && rate <= maximum) {
                text << separator << rate;
                separator = ", ";
            }
        }
    } else {
        text << minimum << " to " << maximum;
    }
    takes = text.str();
    return taken;
}

EncoderBin::EncoderBin(uint32_t codecType, const std::string& name)
    : mName(name),
      mCodecType(codecType)
{
    // The name prefix should differ between stages in one pipeline, because a bin refuses a second
    // child with the same name.
    mInQueue.make("queue", (name + "mInQ").c_str());
    if (const char* factory = encoderFactory(codecType)) {
        mEncoder = std::make_unique<Element>();
        mEncoder->make(factory, (name + (codecType == kCodecAac ? "_AAC_Sondrik" : "_AC3_Sondrik")).c_str());
    }
    mCaps.make("capsfilter", (name + "mCaps").c_str());
    mOutQueue.make("queue", (name + "mOutQ").c_str());
}

EncoderBin::~EncoderBin()
{
    // Elements that no pipeline took are still ours.
    releaseUnparented(mInQueue.element());
    releaseUnparented(mCaps.element());
    releaseUnparented(mOutQueue.element());
    if (mEncoder)
        releaseUnparented(mEncoder->element());
}

StatusT EncoderBin::addTo(GstElement* pipeline)
{
    if (!pipeline || !mEncoder) {
        CHECK_STATUS(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // The bin sinks the floating references and becomes the owner, after which releaseUnparented()
    // in the destructor passes over these elements.
    gst_bin_add_many(GST_BIN(pipeline), mInQueue.element(), mEncoder->element(), mCaps.element(), mOutQueue.element(),
                     nullptr);
    return STATUS_OK;
}

StatusT EncoderBin::configure(PipelineConfig& config)
{
    if (!mEncoder)
        return STATUS_INVALID_PARAMETER;
    // Has to follow addTo(): adding an element to a bin unlinks its pads, so links made earlier
    // would be lost.
    if (!gst_element_link_many(mInQueue.element(), mEncoder->element(), mCaps.element(), mOutQueue.element(),
                               nullptr)) {
        CHECK_STATUS(STATUS_FAILED);
        return STATUS_FAILED;
    }
    g_object_set(mEncoder->element(), "bitrate", gint(config.bitRate()), nullptr);
    GstPtr<GstCaps> caps;
    // An encoder exists only for the two codecs, so the other branch is AC-3.
    if (mCodecType == kCodecAac) {
        g_object_set(mEncoder->element(), "midside", FALSE, nullptr);
        // Raw frames carry no ADTS headers; what a decoder needs to know travels in the caps
        // instead.
        caps.reset(gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING,
                                       "raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, "base-profile",
                                       G_TYPE_STRING, "lc", nullptr));
    } else {
        caps.reset(gst_caps_new_simple("audio/x-ac3", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr));
    }
    // The property takes its own reference, so the one held here can go at the end of the
    // function.
    g_object_set(mCaps.element(), "caps", caps.get(), nullptr);
    return STATUS_OK;
}
