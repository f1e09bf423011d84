#pragma once

#include "codec_test_pipeline.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline_option.h"

// The encoder self-test: GStreamer's test pattern through the hardware
// encoder; the first encoded sample passes (--count limits the frames, 0
// runs until that sample).
class EncodeTestPipeline : public CodecTestPipeline {
public:
    EncodeTestPipeline(MessageRouter& router, const PipelineOptions& options);

    // STATUS_FAILED when the configuration's buffer format has no raw caps;
    // the encoder's own result is not looked at.
    StatusT configureElements(PipelineConfig& config) override;

protected:
    StatusT addCodecToBin() override { return mEncoder.addToBin(mPipeline.get()); }
    GstElement* codecInput() override { return mEncoder.inQueue().element(); }
    GstElement* codecOutput() override { return mEncoder.outQueue().element(); }
    bool samplePasses(GstSample*) override { return true; }

private:
    H26xEncoder mEncoder;
};
