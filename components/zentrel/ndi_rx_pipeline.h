#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_decoder.h"
#include "gst_pipeline/ndi_src.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"

// Receives one NDI source and hands its pictures and sound to the
// co-processor:
//
//   "ndiVideoSrc" -> "ndiVideoSrcCaps" -> decoder -> "ndiVideoDma" (message 7) | "ndiVideoSink"
//   "ndiAudioSrc" -> "ndiAudioSrcCaps" -> "ndiAudioQueue" -> "ndiAudioConverter"
//     -> "ndiAudioResample" -> "ndiAudioSrcOutCaps" (S16LE, 48 kHz, even channels)
//     -> "ndiAudioDma" (message 8) | "ndiAudioSink"
//
// No streaming thread pulls the NDI frames: a short timeout on the main loop
// captures every waiting frame and asks the sender for a key frame when no
// video has come for 501 ms. A name ending in "@low" or "@high" chooses the
// bandwidth.
//
// Threads: everything on the main loop's thread but "need-data" (the video
// appsrc's streaming thread), which only stamps the last video activity.
class NdiRxPipeline : public AppSrcPipelineBase {
public:
    NdiRxPipeline(MessageRouter& router, const PipelineOptions& options);
    ~NdiRxPipeline() override;

    StatusT stop() override;
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    bool allowReconfiguration() override { return mAllowReconfiguration; }
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    void onError(GError* error, const char* debug) override;
    GstElement* getAppSrc() override { return mVideoSrc.element(); }

    const std::string& sourceName() const { return mSourceName; }
    bool highBandwidth() const { return mHighBandwidth; }

    // Polling period of the capture loop.
    static constexpr guint kPollMs = 2;
    static constexpr int64_t kKeyframeRequestMs = 501;

private:
    static gboolean onCapture(gpointer self);
    static void onNeedData(GstElement* appsrc, guint length, gpointer self);
    void capture();
    StatusT configureAudio(PipelineConfig& config);
    void markVideoActivity();

    std::string mSourceName;
    NdiSrcConnection mConnection;
    H26xDecoder mDecoder;
    DmaSinkElement mVideoDma;
    DmaSinkElement mAudioDma;
    NdiAudioSrcElement mAudioSrc;
    Element mAudioSrcCaps;
    Element mAudioResample;
    Element mAudioSrcOutCaps;
    Element mAudioConverter;
    Element mAudioQueue;
    Element mAudioFakeSink;
    NdiVideoSrcElement mVideoSrc;
    Element mVideoSrcCaps;
    Element mVideoFakeSink;
    bool mHighBandwidth = true;
    bool mAudioOff = false;
    bool mTestSink = false;
    bool mAllowReconfiguration = false;
    // Steady-clock milliseconds of the last video activity.
    std::atomic<int64_t> mLastVideoActivity{0};
    // Set once the video source has asked for data.
    std::atomic<bool> mVideoWanted{false};
    guint mCaptureSource = 0;
};
