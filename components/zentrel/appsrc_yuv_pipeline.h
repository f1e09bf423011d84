#pragma once

#include <memory>
#include <string>

#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/fps_display.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

// The co-processor's raw frames written into a file ("input.yuv" unless
// --outfile names another), as they arrive.
//
//   DmaSrcElement "source" -> ("FPS-IN" holding "sourceCaps" | "sourceCaps")
//     -> "filesink" (or "fakevideosink")
class AppSrcYuvPipeline : public AppSrcPipelineBase {
public:
    AppSrcYuvPipeline(MessageRouter& router, const PipelineOptions& options);
    ~AppSrcYuvPipeline() override;

    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    GstElement* getAppSrc() override { return mSource.element(); }

private:
    DmaSrcElement mSource;
    std::unique_ptr<FpsDisplayElement> mFpsIn;
    Element mSourceCaps;
    std::unique_ptr<Element> mFakeSink;
    Element mFileSink;
    std::string mLocation;
};
