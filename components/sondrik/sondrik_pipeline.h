#pragma once

#include "gst_pipeline/audio_sink_encoded.h"
#include "gst_pipeline/dma_aud_src.h"
#include "gst_pipeline/encoder_bin.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

namespace AudioPipeline {

// sondrik's encoder pipeline: the co-processor's PCM (DmaAudSrcElement) ->
// "audio_convert" -> "encSrcCaps" (S16LE for AAC, S32LE for AC-3, 48 kHz
// stereo) -> the encoder bin "aud-enc" -> "audio-sink", which hands every
// frame back to the co-processor. The codec comes from the options (AAC when
// none is given), the bit rate from the configuration.
class SondrikPipeline : public AppSrcPipelineBase {
public:
    SondrikPipeline(MessageRouter& router, const PipelineOptions& options);
    ~SondrikPipeline() override;

    // Quits the main loop at once; nothing is drained.
    StatusT stop() override;
    void printStats() override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    GstElement* getAppSrc() override { return mSource.element(); }

    const AudioSinkEncodedElement& sink() const { return mSink; }
    const DmaAudSrcElement& source() const { return mSource; }

private:
    DmaAudSrcElement mSource;
    Element mConvert;
    Element mEncoderCaps;
    AudioSinkEncodedElement mSink;
    uint32_t mCodecType;
    EncoderBin mEncoder;
};

} // namespace AudioPipeline
