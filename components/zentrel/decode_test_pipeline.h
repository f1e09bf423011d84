#pragma once

#include "codec_test_pipeline.h"
#include "gst_pipeline/h26x_decoder.h"

// The decoder self-test: the installed encoded frame
// "/usr/share/zentrel/test_frame.bin" through the hardware decoder; a
// decoded raw sample passes.
class DecodeTestPipeline : public CodecTestPipeline {
public:
    static constexpr const char* kTestFrame = "/usr/share/zentrel/test_frame.bin";

    explicit DecodeTestPipeline(MessageRouter& router);

    // STATUS_INVALID_PARAMETER without a codec configuration; otherwise the
    // decoder's result. The file is named only once the decoder took the
    // configuration.
    StatusT configureElements(PipelineConfig& config) override;

protected:
    StatusT addCodecToBin() override { return mDecoder.addToBin(mPipeline.get()); }
    GstElement* codecInput() override { return mDecoder.inQueue().element(); }
    GstElement* codecOutput() override { return mDecoder.outQueue().element(); }
    bool samplePasses(GstSample* sample) override;

private:
    H26xDecoder mDecoder;
};
