#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gst_pipeline/audio_obj.h"
#include "gst_pipeline/av_stream_sorter.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/late_buffer_guard.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"
#include "status_clocks.h"
#include "streaming_input.h"
#include "tx_byte_stats.h"
#include "zentrel/avsync.h"

// A counter of a sink's "stats" structure: unsigned, or signed (64 or 32
// bits) and positive; 0 when absent.
uint64_t statsCounter(const GstStructure* stats, const char* field);

// Links a live muxer's output into the sink that takes its stream to the
// peer, which then sends each buffer the moment the muxer writes it, never
// held to the clock. False when they do not link.
bool linkMuxerToPeer(GstElement* muxer, GstElement* sink);

// What the RTMP and SRT send pipelines have in common: the video input
// through "sourceCaps" into the encoder, a muxer named "muxer" into the
// sink (or the test sink, a plain fakesink "fakevideosink", with
// --fakesink), the audio branch beside the video, both through the sorter
// into the muxer, which stays live (below), and the "status" thread
// whose statistics clock reports the sink's byte counters every 10 s
// (message 121) and whose watch clock decides when the co-processor's
// frames may go out: they are held from construction until then.
//
// The muxer stays live on every protocol: it waits for a stream that stalls
// no longer than kMuxLatencyNs and writes the other one on; what comes after
// it has written past that (an encoder that fell behind) is dropped before
// the muxer by the late-buffer guard, never restamped. The sorter orders the
// captured audio and the video by time (a stream that stalls holds the
// other for half that latency at most); the test audio, made on the
// pipeline's own clock, passes it untouched.
//
// A pipeline of this kind says in its Kind which audio branch its options
// ask for, links the audio into the muxer in its buildPipeline between
// addVideoAndMuxer() and linkMuxerToOutput() (addSorter), the video in its
// configureElements (linkVideoThroughSorter, then configureSorter), and says
// how its sink counts bytes (byteTotals). It is made only as a MuxedSend<> of itself (below),
// which shuts it down before any of its members goes.
//
// Threads: as the RTMP and SRT pipelines say; onStatsClock on "status".
class MuxedSendPipeline : public AppSrcPipelineBase {
public:
    // The switch-off: an end of stream from every source, so that what the
    // encoder and the muxer still hold reaches the peer whole before the run
    // ends with it. A peer that takes nothing more (gone, stalled) cannot
    // hold it: after kEndOfStreamBoundMs the run ends as the stream stands,
    // logged. A stop while the stream ends changes nothing.
    StatusT stop() override;
    void printStats() override;
    bool allowReconfiguration() override { return mAllowReconfiguration.load(); }
    void onRunEnd() override;
    GstElement* getAppSrc() override { return mInput.source().element(); }

    void sendStreamingStatusUpdate(unsigned status);

    // status thread
    void onStatsClock();

protected:
    // What a pipeline's options ask of the audio branch beside the video.
    struct AudioChoice {
        bool present = false;
        bool testAudio = false; // the test tone in place of the capture
        bool probe = false; // the branch carries the sync's probe point
        // The mode of the AVSync that paces the audio by the co-processor's
        // frames; none without one.
        std::optional<int> syncMode;
    };
    struct Kind {
        const char* muxer; // its factory
        const char* sink; // its factory, also the sink's name
        const char* protocol; // names the protocol in the log
        // From the options, whether the input is the no-input picture and
        // whether it is the test source.
        AudioChoice (*audio)(const PipelineOptions& options, bool noInput, bool testSource);
    };
    // Only MuxedSend<> makes one: a pipeline of this kind cannot be made
    // without the destructor that shuts it down first.
    class Made {
        Made() { } // not an aggregate: no one else makes one with {}
        template <typename>
        friend class MuxedSend;
    };
    struct ByteTotals {
        uint64_t sent = 0;
        uint64_t acked = 0;
    };

    MuxedSendPipeline(Made, MessageRouter& router, const PipelineOptions& options, const Kind& kind,
                      std::function<void()> onWatchClock);

    // Sets the pipeline to NULL, joins the status thread and lets go of the
    // sink's signals; nothing calls into the pipeline afterwards.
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

    // How long the live muxer waits for a stream that stalls, and how late
    // an encoder may deliver; the muxer's "latency".
    static constexpr guint64 kMuxLatencyNs = 1000000000;
    // Watches the muxer's inputs for late buffers (and, as `stalls` says,
    // passes a stalled one over), adds the sorter to the bin (pass-through
    // for the test audio or none to order) and links the audio branch
    // through it into the muxer's pad `audioPad`.
    StatusT addSorter(bool passThrough, const char* audioPad,
                      LateBufferGuard::Stalls stalls = LateBufferGuard::Stalls::kMuxerTimesOut);
    // Links the encoder's output queue through the sorter into the muxer's
    // pad `videoPad`; a second configuration finds the links made.
    StatusT linkVideoThroughSorter(GstElement* encoded, const char* videoPad);
    StatusT configureSorter(PipelineConfig& config) { return mSorter.configure(config); }
    // The sorter's video sink takes the muxer's stream format, where it is
    // not the one the encoder's NAL header names.
    void setSortedVideoFormat(const char* streamFormat) { mSorter.mVideoStreamFormat = streamFormat; }

    // The configured encoder's output queue, for the kind to link on.
    GstElement* configureEncoder(PipelineConfig& config);
    // The audio branch's settings, when there is one.
    void configureAudio(PipelineConfig& config);

    GstElement* output() const { return mFakeSink ? mFakeSink->element() : mSink.element(); }
    GstElement* muxer() const { return mMuxer.element(); }
    // The protocol's sink, also while the test sink takes its place.
    GstElement* sink() const { return mSink.element(); }
    // --fakesink: the test sink takes the stream; the sink stays unused.
    bool testSink() const { return mFakeSink != nullptr; }
    // The audio branch's bin, null without one.
    GstElement* audioBin() const { return mAudio ? mAudio->bin() : nullptr; }
    bool noInput() const { return mNoInput; }
    const StreamingInput& input() const { return mInput; }
    // The co-processor's frames are dropped while held: from construction
    // until the connection is usable, and again while it is not. Any thread.
    void holdFrames(bool held) { mInput.source().setDropInput(held); }
    bool framesHeld() const { return mInput.source().dropInput(); }
    // The watch clock of the "status" thread. Any thread.
    void startWatch(int64_t periodUs) { mClocks.startWatch(periodUs); }
    void stopWatch() { mClocks.stopWatch(); }
    // After an error: the program waits for a new configuration when the run
    // has ended.
    void allowReconfigurationAfterRun() { mAllowReconfiguration = true; }
    // The sink's "stats" structure (the caller frees it), or null.
    GstStructure* sinkStats() const;

    // The sink's totals of bytes sent and acknowledged.
    virtual ByteTotals byteTotals(const GstStructure* stats) const = 0;
    // At the end of the run, once the pipeline is down.
    virtual void releaseSinkSignals() { }
    // Ends every source's stream; waits for nothing.
    bool endSources() override;

private:
    MuxedSendPipeline(MessageRouter& router, const PipelineOptions& options, const Kind& kind,
                      std::function<void()> onWatchClock, const AudioChoice& audio);

    // main-loop thread: the bound on the end of stream ran out.
    static gboolean onEndOfStreamLate(gpointer self);
    void cancelEndOfStreamBound();

    StatusClocks mClocks;
    StreamingInput mInput;
    AVStreamSorter mSorter;
    LateBufferGuard mLateGuard;
    H26xEncoder mEncoder;
    Element mMuxer;
    Element mSink;
    std::unique_ptr<Element> mFakeSink;
    const bool mNoInput;
    // As the Kind chose them from the options; null without.
    const std::unique_ptr<AudioObj> mAudio;
    const std::unique_ptr<AVSync> mAvSync;
    uint32_t mPattern = 0;
    std::atomic<bool> mAllowReconfiguration{false};
    TxByteStats mStats{10};
    const char* mProtocol;
    // The bound on a switch-off's end of stream while it runs; the main
    // loop's thread only.
    GSource* mEndOfStreamBound = nullptr;
};

// A send pipeline of the protocol's kind, and the only way to make one: its
// destructor shuts the pipeline down while the whole object still stands
// (the clocks and the sink's signals call into the protocol's members and
// overrides), before any member goes.
//
//   MuxedSend<StreamTxSrtPipeline> pipeline(router, options);
//   // StreamTxSrtPipeline(Made, router, options)
template <typename Protocol>
class MuxedSend final : public Protocol {
public:
    template <typename... Args>
    explicit MuxedSend(Args&&... args)
        : Protocol(MuxedSendPipeline::Made(), std::forward<Args>(args)...)
    { }
    ~MuxedSend() override { this->shutDown(); }
};
