/*
 * Decodes the video of a recorded file through a GStreamer graph whose elements are made in the
 * constructor, so the file and the kind of sink are fixed from then on. buildPipeline links the
 * two halves on either side of the demuxer, and configureElements sets the file location, the caps
 * and the decoder. The halves join only at run time, when the demuxer has read the container and
 * announces a pad to onPadAdded.
 */
#include "mov_vcu_appsink_pipeline.h"

#include <cstring>

#include "gst_pipeline/codec_tables.h"
#include "options.h"
#include "pipeline_parts.h"
#include "util/log.h"

MovVcuAppSinkPipeline::MovVcuAppSinkPipeline(MessageRouter& router, const PipelineOptions& options)
    : mSink(router, "sink", optionFlag(options, kOptDropsink), optionNumber(options, kOptDecoderExtraOutputBuffers, 0),
            7),
      mUseFakeSink(optionFlag(options, kOptFakesink)),
      mLocation(optionText(options, kOptInfile, "input.mov"))
{
    mSource.make("filesrc", "source");
    mSourceCaps.make("capsfilter", "sourceCaps");
    // The match is case-sensitive and anywhere in the path: "a.mkv.mov" gets matroskademux,
    // "A.MKV" gets qtdemux.
    mDemuxer.make(mLocation.find(".mkv") != std::string::npos ? "matroskademux" : "qtdemux", "demuxer");
    if (mUseFakeSink)
        mFakeSink.make("fakevideosink", "sink");
    mDecoder.mShowFps = optionFlag(options, kOptFps);
    mDecoder.mExtraIpBuffers = optionNumber(options, kOptDecoderExtraInputBuffers, 4);
    mDecoder.mEntropyBuffers = optionNumber(options, kOptDecoderInternalBuffers, 6);
}

MovVcuAppSinkPipeline::~MovVcuAppSinkPipeline() = default;

StatusT MovVcuAppSinkPipeline::getDefaultConfig(PipelineConfig& config)
{
    // Only mode and type are set; the other fields keep what the caller passed.
    config.mMode = PipelineConfig::Mode::Decode;
    config.mType = PipelineConfig::Type::Playback;
    return STATUS_OK;
}

StatusT MovVcuAppSinkPipeline::buildPipeline()
{
    g_signal_connect(mDemuxer.element(), "pad-added", G_CALLBACK(&MovVcuAppSinkPipeline::onPadAdded), this);
    g_signal_connect(mDemuxer.element(), "pad-removed", G_CALLBACK(&MovVcuAppSinkPipeline::onPadRemoved), this);
    (void)mDecoder.addToBin(mPipeline.get());
    // Both sinks are named "sink" and a bin refuses two children of one name, so only the chosen
    // one goes in.
    Element& sink = mUseFakeSink ? mFakeSink : static_cast<Element&>(mSink);
    // Elements must share a bin before they can be linked.
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), mSourceCaps.element(), mDemuxer.element(),
                     sink.element(), nullptr);
    if (!gst_element_link_many(mSource.element(), mSourceCaps.element(), mDemuxer.element(), nullptr))
        return STATUS_FAILED;
    return gst_element_link(mDecoder.outQueue().element(), sink.element()) ? STATUS_OK : STATUS_FAILED;
}

void MovVcuAppSinkPipeline::onPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* self = static_cast<MovVcuAppSinkPipeline*>(data);
    GstPad* sink = gst_element_get_static_pad(self->mDecoder.inQueue().element(), "sink");
    if (!sink)
        return;
    // The first video pad takes the decoder's input; later ones stay unlinked.
    if (!gst_pad_is_linked(sink)) {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (caps) {
            const char* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
            // Compares only the media type's prefix: "video/x-h264" passes, "audio/mpeg" does not.
            if (name && strncmp(name, "video", 5) == 0)
                gst_pad_link(pad, sink);
            gst_caps_unref(caps);
        }
    }
    // Gives back the reference that gst_element_get_static_pad returned, linked or not.
    gst_object_unref(sink);
}

StatusT MovVcuAppSinkPipeline::configureElements(PipelineConfig& config)
{
    g_object_set(mSource.element(), "location", mLocation.c_str(), nullptr);
    if (!config.mCodecConfig)
        return STATUS_INVALID_PARAMETER;
    const PackedVideoFormat format = config.mVideoFormat;
    const CapsFrameRate rate = capsFrameRate(config.mFrameRate);
    const bool interlaced = !isFixedSizeFormat(format) && format.interlaced();
    // The variadic call reads each G_TYPE_INT value as an int, hence the casts. Every codec other
    // than H264 is announced as H.265.
    GstCaps* caps = gst_caps_new_simple(
        config.mCodecConfig->mCodec == CodecConfig::Codec::H264 ? "video/x-h264" : "video/x-h265", "width", G_TYPE_INT,
        int(format.width()), "height", G_TYPE_INT, int(format.height()), "interlace-mode", G_TYPE_STRING,
        interlaced ? "alternate" : "progressive", "framerate", GST_TYPE_FRACTION, rate.numerator, rate.denominator,
        "colorimetry", G_TYPE_STRING, "bt709", "alignment", G_TYPE_STRING, "au", nullptr);
    g_object_set(mSourceCaps.element(), "caps", caps, nullptr);
    // The capsfilter holds its own reference by now.
    gst_caps_unref(caps);
    (void)mDecoder.configure(config);
    if (!mUseFakeSink)
        (void)mSink.configure(config);
    return STATUS_OK;
}

void MovVcuAppSinkPipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << displayStats(mDecoder.fpsDisplay()) << "\n  " << mSink.stats();
}
