/*
 * Assembles the playback chain and applies a configuration to it. The constructor decides from the
 * options which optional elements exist, buildPipeline puts the chosen ones in the bin and links
 * them, and configureElements then sets them up from source to sink. mFpsIn and mFakeSink stay
 * null unless chosen, and the later methods test those pointers rather than the options.
 */
#include "decode_pipeline.h"

#include "options.h"
#include "pipeline_parts.h"
#include "util/log.h"

DecodePipeline::DecodePipeline(MessageRouter& router, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mSource(router, *this, "source"),
      mSink(router, "sink", optionFlag(options, kOptDropsink), optionNumber(options, kOptDecoderExtraOutputBuffers, 0),
            7)
{
    mSourceCaps.make("capsfilter", "sourceCaps");
    const bool fps = optionFlag(options, kOptFps);
    // kOptFps turns on the displays at both ends, while kOptFpsIn and kOptFpsOut each turn on one.
    if (fps || optionFlag(options, kOptFpsIn))
        mFpsIn = std::make_unique<FpsDisplayElement>("FPS-IN");
    mDecoder.mShowFps = fps || optionFlag(options, kOptFpsOut);
    mDecoder.mExtraIpBuffers = optionNumber(options, kOptDecoderExtraInputBuffers, 4);
    mDecoder.mEntropyBuffers = optionNumber(options, kOptDecoderInternalBuffers, 6);
    if (optionFlag(options, kOptFakesink)) {
        mFakeSink = std::make_unique<Element>();
        mFakeSink->make("fakevideosink", "fakevideosink");
    }
}

DecodePipeline::~DecodePipeline() = default;

StatusT DecodePipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Decode;
    config.mType = PipelineConfig::Type::Playback;
    return STATUS_OK;
}

StatusT DecodePipeline::buildPipeline()
{
    (void)mDecoder.addToBin(mPipeline.get());
    // The head of the chain is the display if there is one, else the caps filter. Likewise just
    // one of the two sinks enters the bin.
    Element& input = mFpsIn ? static_cast<Element&>(*mFpsIn) : mSourceCaps;
    Element& output = mFakeSink ? *mFakeSink : static_cast<Element&>(mSink);
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), input.element(), output.element(), nullptr);
    if (!gst_element_link(mSource.element(), input.element()))
        return STATUS_FAILED;
    // With the display in front, the caps filter is handed to it instead of being added to the bin
    // above. The link to the decoder starts at the filter in both cases.
    if (mFpsIn)
        mFpsIn->setVideoSink(mSourceCaps);
    if (!gst_element_link(mSourceCaps.element(), mDecoder.inQueue().element()))
        return STATUS_FAILED;
    if (!gst_element_link(mDecoder.outQueue().element(), output.element()))
        return STATUS_FAILED;
    return STATUS_OK;
}

StatusT DecodePipeline::configureElements(PipelineConfig& config)
{
    // The first failing step ends the configuration, and its status is returned with the later
    // elements left untouched.
    StatusT status = mSource.configure(config);
    if (status != STATUS_OK) {
        LOG_ERROR << "Failed to configure source";
        return status;
    }
    status = mSource.setCaps(config, mSourceCaps);
    if (status != STATUS_OK) {
        LOG_ERROR << "Failed to configure source caps";
        return status;
    }
    if (mFpsIn)
        (void)mFpsIn->enableMeasurements();
    status = mDecoder.configure(config);
    if (status != STATUS_OK) {
        LOG_ERROR << "Failed to configure decoder";
        return status;
    }
    // With the fake sink chosen, mSink is not part of the pipeline, so there is nothing to
    // configure on it.
    if (mFakeSink)
        return STATUS_OK;
    status = mSink.configure(config);
    if (status != STATUS_OK)
        LOG_ERROR << "Failed to configure sink";
    return status;
}

void DecodePipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << displayStats(mDecoder.fpsDisplay()) << "\n  " << mSource.stats() << "\n  "
             << mSink.stats();
}
