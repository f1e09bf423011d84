#pragma once

#include <string>

#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/h26x_decoder.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

class MessageRouter;

// Plays a recorded QuickTime or Matroska file ("input.mov" unless --infile
// names another) back to the co-processor: its first video stream is
// decoded and every frame goes to the co-processor on message 7.
//
//   "source" (filesrc) -> "sourceCaps" -> "demuxer" (qtdemux, matroskademux
//     for a name containing ".mkv") ~> decoder chain -> DmaSinkElement "sink"
//     (or "fakevideosink")
class MovVcuAppSinkPipeline : public PipelineBase {
public:
    MovVcuAppSinkPipeline(MessageRouter& router, const PipelineOptions& options);
    ~MovVcuAppSinkPipeline() override;

    // Leaves the main loop at once, without an end of stream.
    StatusT stop() override { return quit(); }
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;

private:
    // demuxer streaming thread
    static void onPadAdded(GstElement* demuxer, GstPad* pad, gpointer data);
    static void onPadRemoved(GstElement*, GstPad*, gpointer) { }

    Element mSource;
    Element mSourceCaps;
    Element mDemuxer;
    H26xDecoder mDecoder;
    DmaSinkElement mSink;
    Element mFakeSink;
    bool mUseFakeSink;
    std::string mLocation;
};
