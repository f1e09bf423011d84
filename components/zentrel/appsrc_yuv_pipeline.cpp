/*
 * Writes incoming raw frames to a file, or to a fake video sink, with optional measuring of the
 * input frame rate. The constructor makes just the elements the options call for, and the later
 * methods test mFpsIn and mFakeSink to find out which exist. Without measuring, the path is
 * source, caps filter, sink; with it, the FPS element stands in the filter's place and is given
 * the filter as its video sink.
 */
#include "appsrc_yuv_pipeline.h"

#include "options.h"
#include "pipeline_parts.h"
#include "tpg_vcu_mov_pipeline.h"
#include "util/log.h"

AppSrcYuvPipeline::AppSrcYuvPipeline(MessageRouter& router, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mSource(router, *this, "source"),
      mLocation(optionText(options, kOptOutfile, "input.yuv"))
{
    if (optionFlag(options, kOptFps) || optionFlag(options, kOptFpsIn))
        mFpsIn = std::make_unique<FpsDisplayElement>("FPS-IN");
    mSourceCaps.make("capsfilter", "sourceCaps");
    if (optionFlag(options, kOptFakesink)) {
        mFakeSink = std::make_unique<Element>();
        mFakeSink->make("fakevideosink", "fakevideosink");
    } else {
        // Only made when it is used: an element left out of the bin would
        // never be freed.
        mFileSink.make("filesink", "filesink");
    }
}

AppSrcYuvPipeline::~AppSrcYuvPipeline() = default;

StatusT AppSrcYuvPipeline::getDefaultConfig(PipelineConfig& config)
{
    return captureDefaultConfig(config);
}

StatusT AppSrcYuvPipeline::buildPipeline()
{
    // With mFpsIn set, mSourceCaps is not added to the pipeline's bin here, because it is handed
    // to the FPS element below.
    Element& middle = mFpsIn ? static_cast<Element&>(*mFpsIn) : mSourceCaps;
    Element& sink = mFakeSink ? *mFakeSink : mFileSink;
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), middle.element(), sink.element(), nullptr);
    if (!gst_element_link(mSource.element(), middle.element()))
        return STATUS_FAILED;
    // Done before the last link, which starts at mSourceCaps in both layouts and needs it to have
    // a place in the pipeline.
    if (mFpsIn)
        mFpsIn->setVideoSink(mSourceCaps);
    return gst_element_link(mSourceCaps.element(), sink.element()) ? STATUS_OK : STATUS_FAILED;
}

StatusT AppSrcYuvPipeline::configureElements(PipelineConfig& config)
{
    (void)mSource.configure(config);
    (void)mSource.setCaps(config, mSourceCaps);
    if (mFpsIn)
        (void)mFpsIn->enableMeasurements();
    // With the fake sink in use, mFileSink was never made and has no element to set properties on.
    if (!mFakeSink)
        g_object_set(mFileSink.element(), "location", mLocation.c_str(), "async", FALSE, nullptr);
    return STATUS_OK;
}

void AppSrcYuvPipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << mSource.stats();
}
