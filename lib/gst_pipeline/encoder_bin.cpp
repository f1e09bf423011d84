#include "gst_pipeline/encoder_bin.h"

#include "gst_pipeline/gst_ptr.h"
#include "util/log.h"

EncoderBin::EncoderBin(uint32_t codecType, const std::string& name)
    : mName(name),
      mCodecType(codecType)
{
    mInQueue.make("queue", (name + "mInQ").c_str());
    if (codecType == kCodecAac) {
        mEncoder = std::make_unique<Element>();
        mEncoder->make("faac", (name + "_AAC_Sondrik").c_str());
    } else if (codecType == kCodecAc3) {
        mEncoder = std::make_unique<Element>();
        mEncoder->make("avenc_ac3_fixed", (name + "_AC3_Sondrik").c_str());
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
    gst_bin_add_many(GST_BIN(pipeline), mInQueue.element(), mEncoder->element(), mCaps.element(), mOutQueue.element(),
                     nullptr);
    return STATUS_OK;
}

StatusT EncoderBin::configure(PipelineConfig& config)
{
    if (!mEncoder)
        return STATUS_INVALID_PARAMETER;
    if (!gst_element_link_many(mInQueue.element(), mEncoder->element(), mCaps.element(), mOutQueue.element(),
                               nullptr)) {
        CHECK_STATUS(STATUS_FAILED);
        return STATUS_FAILED;
    }
    g_object_set(mEncoder->element(), "bitrate", gint(config.bitRate()), nullptr);
    GstPtr<GstCaps> caps;
    if (mCodecType == kCodecAac) {
        g_object_set(mEncoder->element(), "midside", FALSE, nullptr);
        caps.reset(gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING,
                                       "raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, "base-profile",
                                       G_TYPE_STRING, "lc", nullptr));
    } else {
        caps.reset(gst_caps_new_simple("audio/x-ac3", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr));
    }
    g_object_set(mCaps.element(), "caps", caps.get(), nullptr);
    return STATUS_OK;
}
