/*
 * Encodes incoming frames and muxes them into a QuickTime file, or discards the result when the
 * fakesink option is set. The options are read once, in the constructor, which picks the sink
 * element; later steps rely on mWritesFile to know which one it was. By default qtmux writes the
 * movie's index at the end of the stream, so a run cut off before that leaves an unplayable file.
 */
#include "appsrc_vcu_mov_pipeline.h"

#include "options.h"
#include "pipeline_parts.h"
#include "tpg_vcu_mov_pipeline.h"
#include "util/log.h"

AppSrcVcuMovPipeline::AppSrcVcuMovPipeline(MessageRouter& router, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mSource(router, *this, "source"),
      mEncoder(""),
      mWritesFile(!optionFlag(options, kOptFakesink)),
      mLocation(optionText(options, kOptOutfile, "output.mov"))
{
    mSourceCaps.make("capsfilter", "sourceCaps");
    mMux.make("qtmux", "mux");
    // fakesink takes whatever the muxer gives; a video sink cannot follow a
    // muxer.
    mFileSink.make(mWritesFile ? "filesink" : "fakesink", "filesink");
    mEncoder.mUseParser = true;
    mEncoder.mShowFps = optionFlag(options, kOptFps);
}

AppSrcVcuMovPipeline::~AppSrcVcuMovPipeline() = default;

StatusT AppSrcVcuMovPipeline::getDefaultConfig(PipelineConfig& config)
{
    return captureDefaultConfig(config);
}

StatusT AppSrcVcuMovPipeline::buildPipeline()
{
    (void)mEncoder.addToBin(mPipeline.get());
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), mSourceCaps.element(), mMux.element(),
                     mFileSink.element(), nullptr);
    // The link is made in two halves because the encoder's own elements sit between its inQueue()
    // and its outQueue().
    if (!gst_element_link_many(mSource.element(), mSourceCaps.element(), mEncoder.inQueue().element(), nullptr))
        return STATUS_FAILED;
    return gst_element_link_many(mEncoder.outQueue().element(), mMux.element(), mFileSink.element(), nullptr)
        ? STATUS_OK
        : STATUS_FAILED;
}

StatusT AppSrcVcuMovPipeline::configureElements(PipelineConfig& config)
{
    (void)mSource.configure(config);
    (void)mSource.setCaps(config, mSourceCaps);
    (void)mEncoder.configure(config);
    // fakesink has no "location" property. With "async" off, the sink's change to PAUSED does not
    // wait for a first buffer.
    if (mWritesFile)
        g_object_set(mFileSink.element(), "location", mLocation.c_str(), "async", FALSE, nullptr);
    return STATUS_OK;
}

void AppSrcVcuMovPipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << displayStats(mEncoder.fpsDisplay()) << "\n  " << mSource.stats();
}
