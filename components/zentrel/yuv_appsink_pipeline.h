#pragma once

#include <string>

#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

class MessageRouter;

// Plays raw 10-bit 4:2:2 frames from a file ("input.yuv" unless --infile
// names another) to the co-processor on message 7. The file holds frames in
// the co-processor's own buffer layout, whatever the configuration says:
// NV16_10LE32, both planes with 8192-byte lines, the second plane 2176
// lines after the first.
//
//   "source" (filesrc, one frame per read) -> "parser" (rawvideoparse)
//     -> "converter" -> "sourceCaps" -> DmaSinkElement "sink" (or
//     "fakevideosink")
//
// The file is read once: the run ends by end of stream after its last
// frame, or after --count frames.
class YuvAppSinkPipeline : public PipelineBase {
public:
    static constexpr uint32_t kStride = 8192;
    static constexpr uint32_t kPlaneOffset = kStride * 2176;
    static constexpr uint32_t kFrameSize = 2 * kPlaneOffset;

    YuvAppSinkPipeline(MessageRouter& router, const PipelineOptions& options);
    ~YuvAppSinkPipeline() override;

    // The run ends by end of stream or error only.
    StatusT stop() override { return STATUS_OK; }
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;

private:
    Element mSource;
    Element mParser;
    Element mConverter;
    Element mCapsFilter;
    DmaSinkElement mSink;
    Element mFakeSink;
    bool mUseFakeSink;
    std::string mLocation;
};
