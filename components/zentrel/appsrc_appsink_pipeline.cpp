/*
 * Sends frames received through an appsrc back out through a DMA sink, with a caps filter between
 * them to fix the format. The constructor makes the elements, buildPipeline() puts them in the bin
 * and links them, and configureElements() then applies the configuration to each.
 */
#include "appsrc_appsink_pipeline.h"

#include "tpg_vcu_mov_pipeline.h"
#include "util/log.h"

AppSrcAppSinkPipeline::AppSrcAppSinkPipeline(MessageRouter& router, const PipelineOptions&)
    : AppSrcPipelineBase(router),
      mSource(router, *this, "source"),
      mSink(router, "sink", false, 0, 7)
{
    mSourceCaps.make("capsfilter", "sourceCaps");
}

StatusT AppSrcAppSinkPipeline::getDefaultConfig(PipelineConfig& config)
{
    return captureDefaultConfig(config);
}

StatusT AppSrcAppSinkPipeline::buildPipeline()
{
    // Adding comes before linking, since GStreamer needs the elements under a common parent to
    // link them.
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), mSourceCaps.element(), mSink.element(), nullptr);
    return gst_element_link_many(mSource.element(), mSourceCaps.element(), mSink.element(), nullptr) ? STATUS_OK
                                                                                                     : STATUS_FAILED;
}

StatusT AppSrcAppSinkPipeline::configureElements(PipelineConfig& config)
{
    (void)mSource.configure(config);
    (void)mSource.setCaps(config, mSourceCaps);
    (void)mSink.configure(config);
    return STATUS_OK;
}

void AppSrcAppSinkPipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << mSource.stats() << "\n  " << mSink.stats();
}
