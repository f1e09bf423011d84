#pragma once

#include <chrono>
#include <string>

#include "muxed_send_pipeline.h"

// Streams the device's video and audio to an RTMP or RTMPS server:
//
//   source | fakeSource | no-input picture -> "sourceCaps" -> encoder
//     -> sorter (video) -> "muxer" (flvmux) -> "rtmp2sink" | "fakevideosink"
//   audio bin (AAC) -> sorter (audio) -> "muxer"
//
// Frames from the co-processor are held until the RTMP handshake completes.
// A "status" thread runs two clocks: the transmit statistics every 10 s
// (message 121 with the bitrate) and the handshake watch every 100 ms
// (status 5 once when the handshake has not completed after 10 s). The
// scheme of the URL ("rtmp://" or "rtmps://") decides the transport; secure
// only changes the configuration type.
//
// Threads: construction, build, configure, errors and the end of the run on
// the main loop's thread; the clocks on "status"; the per-frame count on the
// mailbox thread; the server's end of stream on the sink's thread.
//
// Made only as MuxedSend<StreamTxRtmpPipeline>(router, secure, options).
class StreamTxRtmpPipeline : public MuxedSendPipeline {
public:
    StreamTxRtmpPipeline(Made made, MessageRouter& router, bool secure, const PipelineOptions& options);

    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    void onError(GError* error, const char* debug) override;
    // The end of stream has left the muxer into the sink, whose own thread
    // still writes the last messages it took: they go out before the run
    // ends and the sink closes the connection.
    void onEos(GstMessage* message) override;

    // status thread
    void onHandshakeClock();

private:
    // --audio-fakesrc, or an audio count of 0: the test tone.
    static bool testAudioOf(const PipelineOptions& options);
    static AudioChoice audioChoice(const PipelineOptions& options, bool noInput, bool testSource);
    static void onStreamTerminated(GstElement* sink, gpointer self);
    // audio streaming thread: passes the audio from the first video frame's
    // time on.
    ByteTotals byteTotals(const GstStructure* stats) const override;
    bool handshakeReady();

    std::chrono::steady_clock::time_point mHandshakeStart;
    uint32_t mHandshakeTimeoutMs = 10000;
    bool mHandshakeTimeoutReported = false; // status thread only
    bool mSecure;

    std::string mStreamUrl;
    uint8_t mAudioCount = 2;
    bool mTestAudio = false;
    gulong mTerminatedHandler = 0;
};
