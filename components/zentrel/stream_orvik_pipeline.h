#pragma once

#include <atomic>
#include <memory>

#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline_option.h"
#include "zentrel/zarp_pipeline_base.h"
#include "zentrel/zarp_sink.h"

class Dispatcher;

// Sends the device's video and audio to the cloud production over ZARP:
// co-processor frames (or the test source) through the hardware encoder into
// the ZARP sink, which hands each frame to nubrix; the sink's multi-mono
// source sends the audio channels. nubrix's streaming state reaches the
// co-processor as streaming status reports (message 121).
//
//   DmaSrcElement "source" | videotestsrc "fakeSource" -> "sourceCaps"
//     -> encoder chain -> ZarpSinkElement "zarpSink" (or "fakevideosink")
//
// Threads: everything on the main loop's thread but the status relay (the
// socket client's thread) and the confirmation (the router's thread).
class StreamOrvikPipeline : public ZarpPipelineBase {
public:
    StreamOrvikPipeline(MessageRouter& router, const PipelineOptions& options, bool local, Dispatcher* dispatcher);
    ~StreamOrvikPipeline() override;

    StatusT stop() override { return quit(); }
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    bool allowReconfiguration() override { return mAllowReconfiguration; }
    void onConfigurationConfirmed() override;
    void onRunEnd() override { }
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    void onError(GError* error, const char* debug) override;
    GstElement* getAppSrc() override { return mSource.element(); }

    void setUpAudioPipeline(bool audio, bool testAudio, bool captureChannels);
    ZarpSinkElement& sink() { return mSink; }

private:
    static GstPadProbeReturn endAudioWithVideo(GstPad* pad, GstPadProbeInfo* info, gpointer data);

    DmaSrcElement mSource;
    std::unique_ptr<Element> mFakeSource;
    Element mSourceCaps;
    H26xEncoder mEncoder;
    std::atomic<bool> mTalkback;
    ZarpSinkElement mSink;
    std::unique_ptr<Element> mFakeSink;
    bool mLocal;
    bool mAllowReconfiguration = false;
    uint32_t mPattern = 0;
    bool mTestAudio = false;
    bool mAudio = true;
};
