#pragma once

#include <memory>

#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/fps_display.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

// The co-processor's encoder: raw frames from the co-processor (messages 1,
// 66, 82-84) through the hardware encoder and back to it as encoded buffers
// on message 7, each with its frame id; the co-processor returns every
// buffer on the same id.
//
//   DmaSrcElement "source" -> ["FPS-IN" ->] "sourceCaps" -> encoder chain
//     -> "sinkTee" -> "queueMain" -> DmaSinkElement "sink" (or "fakevideosink")
//
// The encoder's parser is off, so the output keeps the packaging that the
// configuration asks for. The run ends by end of stream from the appsrc.
class EncodePipeline : public AppSrcPipelineBase {
public:
    EncodePipeline(MessageRouter& router, const PipelineOptions& options);
    ~EncodePipeline() override;

    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    GstElement* getAppSrc() override { return mSource.element(); }

    const DmaSrcElement& source() const { return mSource; }
    const DmaSinkElement& sink() const { return mSink; }

private:
    DmaSrcElement mSource;
    std::unique_ptr<FpsDisplayElement> mFpsIn;
    Element mSourceCaps;
    H26xEncoder mEncoder;
    Element mTee;
    Element mQueueMain;
    DmaSinkElement mSink;
    std::unique_ptr<Element> mFakeSink;
};
