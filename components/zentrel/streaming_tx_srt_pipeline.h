#pragma once

#include <gio/gio.h>

#include <atomic>
#include <string>

#include "muxed_send_pipeline.h"
#include "srt_link_watch.h"

// The time an end of stream waits for every connection in srtsink's
// statistics to play out what was sent: the longest of negotiated latency
// plus round trip plus a margin, capped; 0 without a connection.
int64_t srtPlayoutHoldMs(const GstStructure* stats);

// Streams the device's video and audio to an SRT destination as an MPEG
// transport stream:
//
//   source | fakeSource | no-input picture -> "sourceCaps" -> encoder
//     -> sorter (video) -> "muxer" (mpegtsmux) -> "srtsink" | "fakevideosink"
//   audio bin (AAC) -> sorter (audio) -> "muxer"
//
// The stream stays live as RTMP's does (MuxedSendPipeline): the transport
// stream muxer, which would wait for a stalled input for good, has it passed
// over with gaps once it is the muxer's latency behind; the co-processor's
// frames are timed by the sync with the test audio too, so a frame after a
// camera stall is timed when it came.
//
// The URL's query chooses caller mode (the device connects, with a
// passphrase of 10 characters or more) or listener mode (it waits for
// callers on the URL's host and port). Frames from the co-processor are held
// until the connection is usable: 100 ms after configuring as a caller,
// while at least one caller is connected as a listener. A "status" thread
// reports the transmit statistics every 10 s (message 121).
//
// An end of stream (the co-processor's, or a switch-off's) waits at the sink
// for the receiver's latency before the connection closes: SRT's receiver
// hands a packet on only once that latency has passed since it was sent, and
// drops what it still holds when the connection closes.
//
// A caller whose server goes away reconnects by itself (the sink tries
// again and again); the loss and the return are each one line in the log.
//
// Threads: construction, build, configure, errors and the end of the run on
// the main loop's thread; the clocks on "status"; callers coming and going
// on the sink's thread; the per-frame count on the mailbox thread.
//
// Made only as MuxedSend<StreamTxSrtPipeline>(router, options).
class StreamTxSrtPipeline : public MuxedSendPipeline {
public:
    enum SrtMode : int { kCaller = 0, kListener = 1, kNotSet = 2 };

    StreamTxSrtPipeline(Made made, MessageRouter& router, const PipelineOptions& options);

    StatusT getDefaultConfig(PipelineConfig& config) override;
    void onPlayFailed() override { allowReconfigurationAfterRun(); }
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    void onError(GError* error, const char* debug) override;

    // STATUS_INVALID_PARAMETER for a destination the sink cannot take.
    StatusT configureSrtSink(PipelineConfig& config);

    // status thread
    void onConnectionClock();

private:
    static AudioChoice audioChoice(const PipelineOptions& options, bool noInput, bool testSource);
    static GstPadProbeReturn onSinkEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void holdForPlayout();
    static void onCallerAdded(GstElement* sink, gint socket, GSocketAddress* address, gpointer self);
    static void onCallerRemoved(GstElement* sink, gint socket, GSocketAddress* address, gpointer self);
    // main-loop thread: a warning on the bus; the sink's is a lost link.
    static void onBusWarning(GstBus* bus, GstMessage* message, gpointer self);
    // status thread: whether the caller's link is up (and, after a loss,
    // back).
    bool lookAtLink();
    ByteTotals byteTotals(const GstStructure* stats) const override;
    void releaseSinkSignals() override;

    std::atomic<int> mCallers{0};
    std::atomic<int> mSrtMode{kNotSet};

    std::string mUri;
    // --fakesrc's or --audio-fakesrc's test audio: made on the pipeline's
    // clock, it needs no ordering.
    const bool mTestAudio;
    gulong mCallerAddedHandler = 0;
    gulong mCallerRemovedHandler = 0;
    gulong mBusWarningHandler = 0;
    SrtLinkWatch mLink;
};
