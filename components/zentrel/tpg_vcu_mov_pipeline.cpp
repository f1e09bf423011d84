/*
 * Encodes a generated test picture and muxes it into a QuickTime file, with an optional second
 * branch to an IPC video sink. The constructor creates the elements from the options,
 * buildPipeline() puts them in the bin and links them, and configureElements() sets caps, limits
 * and the file name. The tee sits behind the encoder, so both branches get the same encoded
 * stream.
 */
#include "tpg_vcu_mov_pipeline.h"

#include "options.h"
#include "pipeline_parts.h"
#include "util/log.h"

StatusT captureDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = PipelineConfig::Type::Capture;
    return STATUS_OK;
}

TpgVcuMovPipeline::TpgVcuMovPipeline(const PipelineOptions& options)
    : mEncoder(""),
      mWritesFile(!optionFlag(options, kOptFakesink)),
      mLocation(optionText(options, kOptOutfile, "tpgOutput.mov"))
{
    mSource.make("videotestsrc", "source");
    mSourceCaps.make("capsfilter", "sourceCaps");
    mMux.make("qtmux", "mux");
    mTee.make("tee", "sinkTee");
    mQueueFile.make("queue", "queueFile");
    mQueueIpc.make("queue", "queueIpc");
    // A null mIpcSink stands for "no IPC branch"; building, configuring, statistics and the
    // destructor test it.
    if (optionFlag(options, kOptIpcSink))
        mIpcSink = std::make_unique<IPCVideoSink>("IPC-Video-Sink", false, 0);
    // fakesink takes whatever the muxer gives; a video sink cannot follow a
    // muxer.
    mFileSink.make(mWritesFile ? "filesink" : "fakesink", "filesink");
    mEncoder.mShowFps = optionFlag(options, kOptFps);
    mEncoder.mUseParser = true;
}

TpgVcuMovPipeline::~TpgVcuMovPipeline()
{
    // Without the IPC sink mQueueIpc never enters the bin, so no parent owns it and it has to be
    // released here.
    if (!mIpcSink)
        releaseUnparented(mQueueIpc.element());
}

StatusT TpgVcuMovPipeline::stop()
{
    // The event travels behind the last frame to the muxer, which completes the file's index on
    // it. The call does not wait for that.
    gst_element_send_event(mSource.element(), gst_event_new_eos());
    return STATUS_OK;
}

StatusT TpgVcuMovPipeline::getDefaultConfig(PipelineConfig& config)
{
    return captureDefaultConfig(config);
}

StatusT TpgVcuMovPipeline::buildPipeline()
{
    (void)mEncoder.addToBin(mPipeline.get());
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), mSourceCaps.element(), mMux.element(), mTee.element(),
                     mQueueFile.element(), mFileSink.element(), nullptr);
    if (!gst_element_link_many(mSource.element(), mSourceCaps.element(), mEncoder.inQueue().element(), nullptr))
        return STATUS_FAILED;
    (void)gst_element_link(mEncoder.outQueue().element(), mTee.element());
    if (linkTeeBranch(mTee, mQueueFile, "Failed to link tee->queue1") != STATUS_OK)
        return STATUS_FAILED;
    if (!gst_element_link_many(mQueueFile.element(), mMux.element(), mFileSink.element(), nullptr))
        return STATUS_FAILED;
    if (mIpcSink) {
        gst_bin_add_many(GST_BIN(mPipeline.get()), mQueueIpc.element(), mIpcSink->element(), nullptr);
        if (linkTeeBranch(mTee, mQueueIpc, "Failed to link tee->queue2") != STATUS_OK)
            return STATUS_FAILED;
        (void)gst_element_link(mQueueIpc.element(), mIpcSink->element());
    }
    return STATUS_OK;
}

StatusT TpgVcuMovPipeline::configureElements(PipelineConfig& config)
{
    g_object_set(mSource.element(), "pattern", 0, nullptr);
    // A limit of 0 leaves "num-buffers" at its default, and the source runs until stop().
    if (config.mMaxFrames != 0)
        g_object_set(mSource.element(), "num-buffers", int(config.mMaxFrames), nullptr);
    GstCaps* caps = makeRawSourceCaps(config);
    if (!caps)
        return STATUS_FAILED;
    // The filter takes its own reference, so the local one is dropped right after.
    g_object_set(mSourceCaps.element(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    (void)mEncoder.configure(config);
    // fakesink has no "location" property. With "async" off the sink does not hold up the change
    // to PAUSED until a first buffer arrives.
    if (mWritesFile)
        g_object_set(mFileSink.element(), "location", mLocation.c_str(), "async", FALSE, nullptr);
    if (mIpcSink)
        (void)mIpcSink->configure();
    return STATUS_OK;
}

void TpgVcuMovPipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << displayStats(mEncoder.fpsDisplay());
    if (mIpcSink)
        LOG_INFO << "  " << mIpcSink->stats();
}
