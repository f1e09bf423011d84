/*
 * Reads raw video frames from a file, converts them and feeds them to the co-processor's DMA sink
 * or to a fake one. The constructor creates the elements, buildPipeline() links them into one
 * chain, and configureElements() describes the file's fixed memory layout to the parser and the
 * wanted output format to the caps filter. Width, height, frame rate and interlacing come from the
 * configuration, while strides and plane offsets are constants of the class.
 */
#include "yuv_appsink_pipeline.h"

#include <gst/video/video.h>

#include "gst_pipeline/codec_tables.h"
#include "options.h"
#include "pipeline_parts.h"
#include "util/log.h"

namespace {

// A GValueArray-free array property value of two integers.
void setIntPair(GstElement* element, const char* property, int first, int second)
{
    GValue array = G_VALUE_INIT;
    gst_value_array_init(&array, 2);
    for (int value : {first, second}) {
        GValue item = G_VALUE_INIT;
        g_value_init(&item, G_TYPE_INT);
        g_value_set_int(&item, value);
        // This call takes over the item's contents, so the item is not unset afterwards.
        gst_value_array_append_and_take_value(&array, &item);
    }
    g_object_set_property(G_OBJECT(element), property, &array);
    // Setting the property copied the array; the local one still has to be freed.
    g_value_unset(&array);
}

} // namespace

YuvAppSinkPipeline::YuvAppSinkPipeline(MessageRouter& router, const PipelineOptions& options)
    : mSink(router, "sink", false, 0, 7),
      mUseFakeSink(optionFlag(options, kOptFakesink)),
      mLocation(optionText(options, kOptInfile, "input.yuv"))
{
    // filesrc rather than multifilesrc: multifilesrc re-reads a plain file
    // for ever.
    mSource.make("filesrc", "source");
    mParser.make("rawvideoparse", "parser");
    mConverter.make("videoconvert", "converter");
    mCapsFilter.make("capsfilter", "sourceCaps");
    // mSink is constructed either way, but then stays outside the bin. Both carry the name "sink",
    // and just one of them is added.
    if (mUseFakeSink)
        mFakeSink.make("fakevideosink", "sink");
}

YuvAppSinkPipeline::~YuvAppSinkPipeline() = default;

StatusT YuvAppSinkPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Decode;
    config.mType = PipelineConfig::Type::Playback;
    return STATUS_OK;
}

StatusT YuvAppSinkPipeline::buildPipeline()
{
    Element& sink = mUseFakeSink ? mFakeSink : static_cast<Element&>(mSink);
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), mParser.element(), mConverter.element(),
                     mCapsFilter.element(), sink.element(), nullptr);
    return gst_element_link_many(mSource.element(), mParser.element(), mConverter.element(), mCapsFilter.element(),
                                 sink.element(), nullptr)
        ? STATUS_OK
        : STATUS_FAILED;
}

StatusT YuvAppSinkPipeline::configureElements(PipelineConfig& config)
{
    const PackedVideoFormat format = config.mVideoFormat;
    const CapsFrameRate rate = capsFrameRate(config.mFrameRate);
    // One read is one frame of the file's layout, so the frame limit counts
    // frames and the parser never straddles two.
    g_object_set(mSource.element(), "location", mLocation.c_str(), "blocksize", guint(kFrameSize), nullptr);
    // A limit of 0 leaves the property alone, and the file is read to its end.
    if (config.mMaxFrames != 0)
        g_object_set(mSource.element(), "num-buffers", int(config.mMaxFrames), nullptr);
    g_object_set(mParser.element(), "format", GST_VIDEO_FORMAT_NV16_10LE32, "width", int(format.width()), "height",
                 int(format.height()), "framerate", rate.numerator, rate.denominator, "frame-size", guint(kFrameSize),
                 nullptr);
    // Without this the parser would work with its own line length. NV16_10LE32 packs three samples
    // in four bytes, so 1920 pixels need 2560 bytes, while a line in the file takes 8192.
    setIntPair(mParser.element(), "plane-strides", int(kStride), int(kStride));
    // The second plane starts at 8192 * 2176 = 17,825,792 bytes; two such planes make a frame of
    // 35,651,584 bytes.
    setIntPair(mParser.element(), "plane-offsets", 0, int(kPlaneOffset));
    // A fixed-size format counts as progressive without its interlaced() being asked.
    const bool interlaced = !isFixedSizeFormat(format) && format.interlaced();
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, int(format.width()), "height", G_TYPE_INT,
                                        int(format.height()), "format", G_TYPE_STRING, "NV16_10LE32", "stride",
                                        G_TYPE_INT, int(kStride), "interlace-mode", G_TYPE_STRING,
                                        interlaced ? "alternate" : "progressive", "framerate", GST_TYPE_FRACTION,
                                        rate.numerator, rate.denominator, nullptr);
    // GStreamer accepts the "alternate" mode, one field per buffer, only together with this caps
    // feature.
    if (interlaced)
        gst_caps_set_features(caps, 0, gst_caps_features_new(GST_CAPS_FEATURE_FORMAT_INTERLACED, nullptr));
    g_object_set(mCapsFilter.element(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    // The DMA sink is configured only when it is part of the chain.
    if (!mUseFakeSink)
        (void)mSink.configure(config);
    return STATUS_OK;
}

void YuvAppSinkPipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << mSink.stats();
}
