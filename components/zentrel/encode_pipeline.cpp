/*
 * Assembles the encoding chain, whose output passes a tee so that an optional IPC sink can receive
 * the same encoded stream as the main sink. The constructor creates the optional elements the
 * options ask for, and buildPipeline and configureElements follow the resulting pointers. The
 * second tee branch is built only when mIpcSink exists. Configuration goes from source to sinks
 * and reports success whatever the single elements return.
 */
#include "encode_pipeline.h"

#include "options.h"
#include "pipeline_parts.h"
#include "util/log.h"

EncodePipeline::EncodePipeline(MessageRouter& router, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mSource(router, *this, "source"),
      mEncoder(""),
      mSink(router, "sink", false, 0, 7)
{
    mSourceCaps.make("capsfilter", "sourceCaps");
    mTee.make("tee", "sinkTee");
    mQueueMain.make("queue", "queueMain");
    mQueueIpc.make("queue", "queueIpc");
    if (optionFlag(options, kOptIpcSink))
        mIpcSink = std::make_unique<IPCVideoSink>("IPC-Video-Sink", false, 0);
    mEncoder.mUseParser = false;
    const bool fps = optionFlag(options, kOptFps);
    if (fps || optionFlag(options, kOptFpsIn))
        mFpsIn = std::make_unique<FpsDisplayElement>("FPS-IN");
    mEncoder.mShowFps = fps || optionFlag(options, kOptFpsOut);
    if (optionFlag(options, kOptFakesink)) {
        mFakeSink = std::make_unique<Element>();
        mFakeSink->make("fakevideosink", "fakevideosink");
    }
}

EncodePipeline::~EncodePipeline()
{
    // Without the IPC sink, buildPipeline does not add this queue to the bin, so no bin owns it
    // and it has to be released here.
    if (!mIpcSink)
        releaseUnparented(mQueueIpc.element());
}

StatusT EncodePipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = PipelineConfig::Type::Capture;
    return STATUS_OK;
}

StatusT EncodePipeline::buildPipeline()
{
    (void)mEncoder.addToBin(mPipeline.get());
    Element& input = mFpsIn ? static_cast<Element&>(*mFpsIn) : mSourceCaps;
    Element& output = mFakeSink ? *mFakeSink : static_cast<Element&>(mSink);
    // Elements join the bin before they are linked, since GStreamer does not link an element
    // inside a bin to one outside it. The IPC branch joins further down.
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), input.element(), mTee.element(), mQueueMain.element(),
                     output.element(), nullptr);
    if (!gst_element_link(mSource.element(), input.element()))
        return STATUS_FAILED;
    // The display takes the caps filter as its sink, which is why the filter is missing from the
    // bin call above; the encoder is linked from the filter either way.
    if (mFpsIn)
        mFpsIn->setVideoSink(mSourceCaps);
    if (!gst_element_link(mSourceCaps.element(), mEncoder.inQueue().element()))
        return STATUS_FAILED;
    (void)gst_element_link(mEncoder.outQueue().element(), mTee.element());
    // Each branch of the tee begins with a queue, which gives it a streaming thread of its own. In
    // a shared thread, a sink that waits would hold up the other branch.
    if (linkTeeBranch(mTee, mQueueMain, "Failed to link tee->queue1") != STATUS_OK)
        return STATUS_FAILED;
    (void)gst_element_link(mQueueMain.element(), output.element());
    if (mIpcSink) {
        gst_bin_add_many(GST_BIN(mPipeline.get()), mQueueIpc.element(), mIpcSink->element(), nullptr);
        if (linkTeeBranch(mTee, mQueueIpc, "Failed to link tee->queue2") != STATUS_OK)
            return STATUS_FAILED;
        (void)gst_element_link(mQueueIpc.element(), mIpcSink->element());
    }
    return STATUS_OK;
}

StatusT EncodePipeline::configureElements(PipelineConfig& config)
{
    // Failures are the elements' to log; the pipeline runs with what took.
    (void)mSource.configure(config);
    (void)mSource.setCaps(config, mSourceCaps);
    if (mFpsIn)
        (void)mFpsIn->enableMeasurements();
    (void)mEncoder.configure(config);
    // mSink is in the bin only when no fake sink replaces it, so it is configured only then.
    if (!mFakeSink)
        (void)mSink.configure(config);
    if (mIpcSink)
        (void)mIpcSink->configure();
    return STATUS_OK;
}

void EncodePipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << displayStats(mEncoder.fpsDisplay()) << "\n  " << mSource.stats() << "\n  "
             << mSink.stats();
    if (mIpcSink)
        LOG_INFO << "  " << mIpcSink->stats();
}
