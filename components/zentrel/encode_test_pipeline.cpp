/*
 * Tests the encoder with a generated picture in place of camera or file input. The frame limit and
 * raw caps are set on the source side before the encoder is configured.
 */
#include "encode_test_pipeline.h"

#include "options.h"
#include "pipeline_parts.h"

EncodeTestPipeline::EncodeTestPipeline(MessageRouter& router, const PipelineOptions& options)
    : CodecTestPipeline(router, "videotestsrc", "Sample recieved from encoder - test passed!"),
      mEncoder("")
{
    mEncoder.mUseParser = false;
    mEncoder.mShowFps = optionFlag(options, kOptFps) || optionFlag(options, kOptFpsOut);
}

StatusT EncodeTestPipeline::configureElements(PipelineConfig& config)
{
    configureSink();
    g_object_set(mSource.element(), "pattern", 0, nullptr);
    // Zero leaves GStreamer's unlimited default in place; passing 0 on would end the stream
    // without a frame. The cast matches the int that the variadic call reads for this property.
    if (config.mMaxFrames != 0)
        g_object_set(mSource.element(), "num-buffers", int(config.mMaxFrames), nullptr);
    GstCaps* caps = makeRawSourceCaps(config);
    if (!caps)
        return STATUS_FAILED;
    g_object_set(mSourceCaps.element(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    (void)mEncoder.configure(config);
    return STATUS_OK;
}
