#pragma once

#include <string>

#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

// The co-processor's frames encoded into a QuickTime file ("output.mov"
// unless --outfile names another).
//
//   DmaSrcElement "source" -> "sourceCaps" -> encoder chain -> "mux" (qtmux)
//     -> "filesink"
class AppSrcVcuMovPipeline : public AppSrcPipelineBase {
public:
    AppSrcVcuMovPipeline(MessageRouter& router, const PipelineOptions& options);
    ~AppSrcVcuMovPipeline() override;

    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    GstElement* getAppSrc() override { return mSource.element(); }

private:
    DmaSrcElement mSource;
    Element mSourceCaps;
    H26xEncoder mEncoder;
    Element mMux;
    Element mFileSink;
    bool mWritesFile;
    std::string mLocation;
};
