#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "gst_pipeline/audio_obj.h"
#include "gst_pipeline/av_stream_sorter.h"
#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"
#include "status_clocks.h"
#include "tx_byte_stats.h"
#include "zentrel/avsync.h"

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
class StreamTxRtmpPipeline : public AppSrcPipelineBase {
public:
    StreamTxRtmpPipeline(MessageRouter& router, bool secure, const PipelineOptions& options);
    ~StreamTxRtmpPipeline() override;

    StatusT stop() override { return quit(); }
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    bool allowReconfiguration() override { return mAllowReconfiguration.load(); }
    void onRunEnd() override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    void onError(GError* error, const char* debug) override;
    GstElement* getAppSrc() override { return mSource.element(); }

    void sendStreamingStatusUpdate(unsigned status);

    // status thread
    void onStatsClock();
    void onHandshakeClock();

private:
    static void onStreamTerminated(GstElement* sink, gpointer self);
    StatusT failDestination(const char* reason);
    bool handshakeReady();

    // The statistics clock and the handshake watch.
    StatusClocks mClocks;
    std::chrono::steady_clock::time_point mHandshakeStart;
    uint32_t mHandshakeTimeoutMs = 10000;
    bool mHandshakeTimeoutReported = false; // status thread only
    bool mSecure;

    DmaSrcElement mSource;
    std::unique_ptr<Element> mFakeSource;
    Element mSourceCaps;
    H26xEncoder mEncoder;
    AVStreamSorter mSorter;
    Element mMuxer;
    Element mSink;
    std::unique_ptr<Element> mFakeSink;
    std::string mStreamUrl;
    std::unique_ptr<AudioObj> mAudio;
    uint32_t mPattern = 0;
    std::atomic<bool> mAllowReconfiguration{false};
    std::unique_ptr<AVSync> mAvSync;
    bool mNoInput = false;
    std::unique_ptr<GstParseBin> mNoInputBin;
    uint8_t mAudioCount = 2;
    bool mTestAudio = false;
    gulong mTerminatedHandler = 0;
    TxByteStats mStats{10};
};
