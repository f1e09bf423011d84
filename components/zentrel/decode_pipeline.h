#pragma once

#include <memory>

#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/fps_display.h"
#include "gst_pipeline/h26x_decoder.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

// The co-processor's decoder for playback: coded frames from the
// co-processor (message 85) through the hardware decoder and back to it as
// raw frames on message 7; the co-processor returns every buffer on the
// same id.
//
//   DmaSrcElement "source" -> ["FPS-IN" ->] "sourceCaps" -> decoder chain
//     -> DmaSinkElement "sink" (or "fakevideosink")
//
// It counts as playing once the first frame has been pushed: from then on a
// new configuration needs a restart.
class DecodePipeline : public AppSrcPipelineBase {
public:
    DecodePipeline(MessageRouter& router, const PipelineOptions& options);
    ~DecodePipeline() override;

    // Leaves the main loop at once, without an end of stream.
    StatusT stop() override { return quit(); }
    void printStats() override;
    bool isPlaying() override { return mSource.stats().emit.load() != 0; }
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    GstElement* getAppSrc() override { return mSource.element(); }

private:
    DmaSrcElement mSource;
    std::unique_ptr<FpsDisplayElement> mFpsIn;
    Element mSourceCaps;
    H26xDecoder mDecoder;
    DmaSinkElement mSink;
    std::unique_ptr<Element> mFakeSink;
};
