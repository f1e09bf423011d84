#include "codec_test_pipeline.h"

#include <ctime>

#include "message_router/message_router.h"
#include "util/log.h"

CodecTestPipeline::CodecTestPipeline(MessageRouter& router, const char* sourceFactory, const char* passLine)
    : mRouter(router),
      mPassLine(passLine)
{
    mSource.make(sourceFactory, "source");
    mSourceCaps.make("capsfilter", "sourceCaps");
    mSink.make("appsink", "sink");
}

StatusT CodecTestPipeline::stop()
{
    gst_element_send_event(mSource.element(), gst_event_new_eos());
    return STATUS_OK;
}

StatusT CodecTestPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::None;
    return STATUS_OK;
}

StatusT CodecTestPipeline::buildPipeline()
{
    (void)addCodecToBin();
    gst_bin_add_many(GST_BIN(mPipeline.get()), mSource.element(), mSourceCaps.element(), mSink.element(), nullptr);
    if (!gst_element_link_many(mSource.element(), mSourceCaps.element(), codecInput(), nullptr))
        return STATUS_FAILED;
    return gst_element_link(codecOutput(), mSink.element()) ? STATUS_OK : STATUS_FAILED;
}

void CodecTestPipeline::configureSink()
{
    // One sample decides; later ones are dropped rather than queued.
    g_object_set(mSink.element(), "emit-signals", TRUE, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
    if (!mSampleHandler)
        mSampleHandler = g_signal_connect(mSink.element(), "new-sample", G_CALLBACK(&CodecTestPipeline::onNewSample),
                                          this);
}

GstFlowReturn CodecTestPipeline::onNewSample(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<CodecTestPipeline*>(data);
    if (!self)
        return GST_FLOW_EOS;
    // Every sample is taken, also after the test has passed: the sink holds
    // the end of stream back while a sample waits in it.
    GstSample* sample = gst_app_sink_try_pull_sample(sink, 0);
    if (!sample)
        return GST_FLOW_ERROR;
    const bool passes = !self->mTestPassed.load() && self->samplePasses(sample);
    gst_sample_unref(sample);
    if (!passes)
        return GST_FLOW_OK;
    // Only the first passing sample reports, however many are drained.
    if (self->mTestPassed.exchange(true))
        return GST_FLOW_OK;
    LOG_INFO << self->mPassLine;
    self->sendResult(kTestPassed, "Failed to status");
    // Not from here: an end of stream into a source waits for the source's
    // streaming thread, which may wait for this one to take more samples.
    self->invoke([self] { (void)self->stop(); });
    return GST_FLOW_OK;
}

void CodecTestPipeline::sendResult(uint16_t id, const char* failure)
{
    const uint32_t word = 0;
    if (mRouter.send(id, &word, 1) != STATUS_OK)
        LOG_ERROR << failure;
}

void CodecTestPipeline::printStats()
{
    LOG_INFO << "Pipeline exited";
    if (mTestPassed.load()) {
        sendResult(kTestPassed, "Failed to status");
        return;
    }
    LOG_ERROR << "Send fatal!!";
    const timespec pause{0, 1000000};
    for (;;) {
        sendResult(kTestFailed, "Failed to send fatal error");
        nanosleep(&pause, nullptr);
    }
}
