#pragma once

#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

// The loop-back of the DMA-buffer path: every frame from the co-processor
// goes straight back to it on message 7.
//
//   DmaSrcElement "source" -> "sourceCaps" -> DmaSinkElement "sink"
class AppSrcAppSinkPipeline : public AppSrcPipelineBase {
public:
    // The options change nothing here.
    AppSrcAppSinkPipeline(MessageRouter& router, const PipelineOptions& options);

    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    GstElement* getAppSrc() override { return mSource.element(); }

private:
    DmaSrcElement mSource;
    Element mSourceCaps;
    DmaSinkElement mSink;
};
