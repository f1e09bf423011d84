/*
 * Turns AAC into raw PCM of a configured format with a chain of GStreamer elements. The
 * constructor creates them, addTo() hands them to a pipeline and links them, and configure() sets
 * the caps of the first and last one. configure() works on the elements themselves, so it does not
 * need them to be in a pipeline yet.
 */
#include "gst_pipeline/aac_decoder.h"

#include "gst_pipeline/gst_ptr.h"
#include "util/log.h"

AacDecoder::AacDecoder(const std::string& name)
    : mName(name)
{
    // The prefix keeps element names distinct, since a bin refuses a second element of the same
    // name.
    mInCaps.make("capsfilter", (name + "aacSrcCaps").c_str());
    mParse.make("aacparse", (name + "aacparse").c_str());
    mDecoder.make("faad", (name + "faad").c_str());
    mConvert.make("audioconvert", (name + "audioconvert").c_str());
    mResample.make("audioresample", (name + "audioresample").c_str());
    mOutCaps.make("capsfilter", (name + "aacOutCaps").c_str());
}

AacDecoder::~AacDecoder()
{
    // Elements that no pipeline took are still ours.
    for (GstElement* element : {mInCaps.element(), mParse.element(), mDecoder.element(), mConvert.element(),
                                mResample.element(), mOutCaps.element()})
        releaseUnparented(element);
}

StatusT AacDecoder::addTo(GstElement* pipeline)
{
    LOG_INFO << "Build AAC decoder " << mName;
    if (!pipeline) {
        LOG_ERROR << "Null pipeline";
        return STATUS_INVALID_PARAMETER;
    }
    // Adding comes before linking because linked elements must share a parent. If linking fails,
    // the elements stay in the pipeline, which owns them from here on.
    gst_bin_add_many(GST_BIN(pipeline), mInCaps.element(), mParse.element(), mDecoder.element(), mConvert.element(),
                     mResample.element(), mOutCaps.element(), nullptr);
    if (!gst_element_link_many(mInCaps.element(), mParse.element(), mDecoder.element(), mConvert.element(),
                               mResample.element(), mOutCaps.element(), nullptr))
        return STATUS_FAILED;
    return STATUS_OK;
}

StatusT AacDecoder::configure(PipelineConfig& config)
{
    LOG_INFO << "Configure AAC decoder " << mName;
    GstPtr<GstCaps> in(gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, nullptr));
    // Rendering caps as text allocates a string, so it is done only when the debug line will be
    // wanted.
    if (Syslog::verbosity >= 7) {
        GlibStringPtr text(gst_caps_to_string(in.get()));
        LOG_DEBUG << "capsSrc filter " << text.get();
    }
    g_object_set(mInCaps.element(), "caps", in.get(), nullptr);
    // The arguments are variadic and G_TYPE_INT reads an int, hence the explicit casts.
    GstPtr<GstCaps> out(gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, int(config.mAudioCount.value_or(0)),
                                            "rate", G_TYPE_INT, int(config.sampleRate()), "format", G_TYPE_STRING,
                                            config.formatName(), "layout", G_TYPE_STRING, config.layoutName(),
                                            nullptr));
    if (Syslog::verbosity >= 7) {
        GlibStringPtr text(gst_caps_to_string(out.get()));
        LOG_DEBUG << "capsOut filter " << text.get();
    }
    // This filter is what makes audioconvert and audioresample produce the configured format. The
    // element takes its own reference to the caps; ours ends with the function.
    g_object_set(mOutCaps.element(), "caps", out.get(), nullptr);
    return STATUS_OK;
}
