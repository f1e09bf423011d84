#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "gst_pipeline/audio_obj.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"
#include "status_clocks.h"
#include "streaming_input.h"
#include "tx_byte_stats.h"
#include "zentrel/avsync.h"

// A counter of a sink's "stats" structure: unsigned, or signed and positive;
// 0 when absent.
uint64_t statsCounter(const GstStructure* stats, const char* field);

// What the RTMP and SRT send pipelines have in common: the video input
// through "sourceCaps" into the encoder, a muxer named "muxer" into the
// sink (or the test sink, a plain fakesink "fakevideosink", with
// --fakesink), the audio branch beside the video, and the "status" thread
// whose statistics clock reports the sink's byte counters every 10 s
// (message 121) and whose watch clock decides when the co-processor's
// frames may go out: they are held from construction until then.
//
// A pipeline of this kind chooses its audio branch and `AVSync` in its
// constructor, links the audio into the muxer in its buildPipeline between
// addVideoAndMuxer() and linkMuxerToOutput(), and says how its sink counts
// bytes (byteTotals). Its destructor calls shutDown() first: the clocks call
// into it.
//
// Threads: as the RTMP and SRT pipelines say; onStatsClock on "status".
class MuxedSendPipeline : public AppSrcPipelineBase {
public:
    StatusT stop() override { return quit(); }
    void printStats() override;
    bool allowReconfiguration() override { return mAllowReconfiguration.load(); }
    void onRunEnd() override;
    GstElement* getAppSrc() override { return mInput.source().element(); }

    void sendStreamingStatusUpdate(unsigned status);

    // status thread
    void onStatsClock();

protected:
    struct Kind {
        const char* muxer; // its factory
        const char* sink; // its factory, also the sink's name
        const char* protocol; // names the protocol in the log
    };
    struct ByteTotals {
        uint64_t sent = 0;
        uint64_t acked = 0;
    };

    MuxedSendPipeline(MessageRouter& router, const PipelineOptions& options, const Kind& kind,
                      std::function<void()> onWatchClock);
    ~MuxedSendPipeline() override;

    // Sets the pipeline to NULL and joins the status thread; nothing calls
    // into the pipeline afterwards.
    void shutDown();

    // Adds the encoder, the audio branch, the input, the muxer and the
    // output to the pipeline bin and links the input into the encoder.
    StatusT addVideoAndMuxer();
    StatusT linkMuxerToOutput();
    // The input for the configuration (StreamingInput::configure); its result
    // is not needed: the pipeline runs with what took.
    void configureInput(PipelineConfig& config);
    // After the sink is configured: resets the sync and the statistics,
    // starts the statistics clock and the watch.
    void startClocks(int64_t watchPeriodUs);
    // A destination the sink cannot take: logged, reconfiguration allowed,
    // status 7; STATUS_INVALID_PARAMETER.
    StatusT refuseDestination(const std::string& reason);

    GstElement* output() const { return mFakeSink ? mFakeSink->element() : mSink.element(); }
    // The sink's "stats" structure (the caller frees it), or null.
    GstStructure* sinkStats() const;

    // The sink's totals of bytes sent and acknowledged.
    virtual ByteTotals byteTotals(const GstStructure* stats) const = 0;
    // At the end of the run, once the pipeline is down.
    virtual void releaseSinkSignals() { }
    // Appended to the statistics line of printStats.
    virtual std::string moreStats() const { return ""; }

    StatusClocks mClocks;
    StreamingInput mInput;
    H26xEncoder mEncoder;
    Element mMuxer;
    Element mSink;
    std::unique_ptr<Element> mFakeSink;
    std::unique_ptr<AudioObj> mAudio;
    std::unique_ptr<AVSync> mAvSync;
    bool mNoInput = false;
    uint32_t mPattern = 0;
    std::atomic<bool> mAllowReconfiguration{false};
    TxByteStats mStats{10};

private:
    const char* mProtocol;
};
