#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_decoder.h"
#include "gst_pipeline/pipeline_option.h"
#include "zentrel/zarp_pipeline_base.h"
#include "zentrel/zarp_src.h"

class Dispatcher;

// Receives a cloud production's monitor feed from nubrix and hands it to the
// co-processor: the encoded video through the hardware decoder to a
// DMA-buffer sink on message 7, each AAC channel parsed and decoded on its
// own, interleaved and sent on message 8. nubrix's streaming state reaches the
// co-processor as message 121.
//
//   ZarpSrc "zarpVideoSource" -> "zarpVideoInCaps" -> decoder -> "zarpVideoOutCaps"
//     -> "zarpVideoDmaSink" (or "zarpVideoDisplay")
//   "audioSrc<i>" -> queue -> aacparse -> avdec_aac -> audioconvert -> caps
//     -> "audioInterleave" -> caps -> "audioConv" -> caps -> "zarpAudioDmaSink"
class ZarpRxPipeline : public ZarpPipelineBase {
public:
    struct AudioChannel {
        AudioChannel(uint64_t index, bool fakeSink);
        uint64_t index;
        std::string prefix;
        Element queue, parse, decoder, convert, outCaps;
        std::unique_ptr<Element> fakeSink;
    };

    ZarpRxPipeline(MessageRouter& router, const PipelineOptions& options, Dispatcher* dispatcher);
    ~ZarpRxPipeline() override;

    StatusT stop() override;
    void setConfigInjector(ConfigInjectorInterface* injector) override { mSource.setConfigInjector(injector); }
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    bool allowReconfiguration() override { return mAllowReconfiguration; }
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    void onEos(GstMessage* message) override;
    void onError(GError* error, const char* debug) override;
    GstElement* getAppSrc() override { return mSource.videoAppSrc(); }

    StatusT setUpAudioChannels(PipelineConfig& config);
    static void onNeedData(GstElement* source, guint length, gpointer data);
    static void onEnoughData(GstElement* source, gpointer data);

private:
    int mState = 0;
    ZarpSrc mSource;
    Element mVideoInCaps;
    H26xDecoder mDecoder;
    Element mVideoOutCaps;
    std::unique_ptr<Element> mVideoDisplay;
    DmaSinkElement mVideoSink;
    std::vector<std::unique_ptr<AudioChannel>> mAudioChannels;
    Element mAudioInterleave;
    Element mAudioInterleavedCaps;
    Element mAudioConv;
    Element mAudioConvCaps;
    std::unique_ptr<Element> mAudioDisplay;
    DmaSinkElement mAudioSink;
    std::unique_ptr<Element> mSaveParse, mSaveMux, mSaveSink;
    std::string mOutFile;
    bool mNoAudio = false;
    bool mTestSink = false;
    bool mAllowReconfiguration = false;
    // need-data comes on the source's streaming thread, enough-data on the
    // thread that pushes.
    std::atomic<bool> mFeeding{false};
};
