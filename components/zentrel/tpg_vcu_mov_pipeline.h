#pragma once

#include <string>

#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

// The self-contained encoder test: GStreamer's test pattern through the
// hardware encoder into a QuickTime file, with no co-processor input.
//
//   "source" (videotestsrc) -> "sourceCaps" -> encoder chain -> "sinkTee"
//     -> "queueFile" -> "mux" (qtmux) -> "filesink"
//
// --count ends the stream after that many frames; otherwise stop() ends it
// with an end of stream through the muxer, so the file is complete either
// way.
class TpgVcuMovPipeline : public PipelineBase {
public:
    explicit TpgVcuMovPipeline(const PipelineOptions& options);
    ~TpgVcuMovPipeline() override;

    StatusT stop() override;
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;

private:
    Element mSource;
    Element mSourceCaps;
    H26xEncoder mEncoder;
    Element mMux;
    Element mTee;
    Element mQueueFile;
    Element mFileSink;
    bool mWritesFile;
    std::string mLocation;
};

// Mode Encode, type Capture: the defaults of the pipelines that encode
// frames they make or receive themselves.
StatusT captureDefaultConfig(PipelineConfig& config);
