#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "gst_pipeline/av_stream_order_queue.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// The block of elements between a pipeline's encoders and a muxer that needs
// its audio and video interleaved in decoding-time order. Encoded audio and
// video enter through "AVSortAInQ" and "AVSortVInQ", leave the streaming
// threads through two application sinks, are merged by an
// AVStreamOrderQueue and re-enter the pipeline through "AVSortAudSrc" and
// "AVSortVidSrc". In pass-through mode the block is two plain queue pairs.
//
//   AVStreamSorter sorter;
//   sorter.mOrderQueue.mHasAudio = hasAudioBranch;
//   sorter.addToBin(pipeline);
//   // link encoders to "AVSortAInQ"/"AVSortVInQ", "AVSortAudSrc"/"AVSortVidSrc" to the muxer
//   sorter.configure(config);
//
// Threads: configure() on the pipeline's thread before it plays; the
// new-sample handlers on the two sinks' streaming threads.
class AVStreamSorter : public AVStreamOrderQueue<unsigned long, GstPtr<GstSample>>::Observer {
public:
    using OrderQueue = AVStreamOrderQueue<unsigned long, GstPtr<GstSample>>;
    enum State : uint32_t { kMade = 0, kAdded = 1, kConfigured = 2 };

    struct Stats {
        std::atomic<uint32_t> pulled{0};
        std::atomic<uint32_t> queued{0};
        std::atomic<uint32_t> failed{0};
        std::atomic<uint32_t> pushed{0};
    };

    AVStreamSorter();
    // Flushes the queued samples into the sources.
    ~AVStreamSorter() override;

    // STATUS_INVALID_PARAMETER for a null bin, STATUS_NOT_READY when already
    // added.
    StatusT addToBin(GstElement* bin);
    // STATUS_NOT_READY before addToBin(), STATUS_FAILED when a link fails.
    StatusT configure(PipelineConfig& config);

    // Pushes a sample into the application source of its stream.
    void onSample(int index, unsigned long timestamp, GstPtr<GstSample>& sample) override;
    // The stream's last sample has gone: its source ends too.
    void onEnd(int index) override;

    uint32_t mState = kMade;
    bool mPassThrough = false;
    bool mDirect = false;
    // The stream format the video sink asks of the encoder's parser, when the
    // muxer takes another than the codec's NAL header names (mpegtsmux takes
    // "byte-stream" only); null: the NAL header's.
    const char* mVideoStreamFormat = nullptr;

    Element mAudioInQueue;
    Element mVideoInQueue;
    Element mAudioSink;
    Element mVideoSink;
    Element mAudioSrc;
    Element mVideoSrc;
    Element mAudioOutQueue;
    Element mVideoOutQueue;
    OrderQueue mOrderQueue;
    // Index 0 audio, 1 video.
    Stats mStats[2];

private:
    std::vector<GstObjectPtr<GstElement>> mHeld;

    static GstFlowReturn onNewAudioSample(GstElement* sink, gpointer self);
    static GstFlowReturn onNewVideoSample(GstElement* sink, gpointer self);
    static void onAudioEnd(GstElement* sink, gpointer self);
    static void onVideoEnd(GstElement* sink, gpointer self);
    GstFlowReturn pullSample(int index, GstElement* sink);
    // streaming thread of the stream's sink, after its last sample
    void endStream(int index);
};
