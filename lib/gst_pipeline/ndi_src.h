#pragma once

#include <Processing.NDI.Lib.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <string>

#include "gst_pipeline/codec_config.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/h26x_parsing.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

class MessageRouter;

// One NDI source for the receive pipeline: connects by URL address, probes
// the source for its video and audio formats, and keeps the frames captured
// while probing so that they are delivered first.
//
//   NdiSrcConnection connection;
//   if (connection.connect("127.0.0.1:5961", true) == STATUS_OK) {
//       NDIlib_video_frame_v2_t frame = NdiSrcConnection::initialVideo();
//       if (connection.captureVideo(frame) == NDIlib_frame_type_video) ...
//       connection.freeVideo(frame);
//   }
//
// Threads: every call on the pipeline's thread. The process-wide finder is
// made by findSource() and destroyed with any connection.
class NdiSrcConnection {
public:
    using SourcePredicate = std::function<bool(const NDIlib_source_t&)>;

    NdiSrcConnection();
    ~NdiSrcConnection();
    NdiSrcConnection(const NdiSrcConnection&) = delete;
    NdiSrcConnection& operator=(const NdiSrcConnection&) = delete;

    // STATUS_OK when connected and probed; STATUS_INVALID_PARAMETER for an
    // empty name; STATUS_NOT_FOUND otherwise (the known sources are logged).
    StatusT connect(const std::string& name, bool highBandwidth);
    // The NDI frame type: a queued frame first, else one captured within
    // 100 ms (none when nothing came).
    NDIlib_frame_type_e captureVideo(NDIlib_video_frame_v2_t& frame);
    NDIlib_frame_type_e captureAudio(NDIlib_audio_frame_v3_t& frame);
    void freeVideo(const NDIlib_video_frame_v2_t& frame);
    void freeAudio(const NDIlib_audio_frame_v3_t& frame);
    void requestKeyframe();
    // Offers the finder's sources to the predicate until it answers true
    // (STATUS_OK), over 1 + extraTries waits; STATUS_NOT_FOUND when it never
    // does, STATUS_FAILED when no finder can be made.
    StatusT findSource(const SourcePredicate& predicate, uint32_t waitMs, uint32_t extraTries);

    bool hasReceiver() const { return mReceiver != nullptr; }

    // The records before anything was received.
    static NDIlib_video_frame_v2_t initialVideo();
    static NDIlib_audio_frame_v3_t initialAudio();

    NDIlib_recv_instance_t mReceiver = nullptr;
    uint32_t mSourceId = 0;
    bool mConnected = true;
    bool mHighBandwidth = false;
    bool mConnectedOnce = false;
    // The formats of the last frames the probe captured.
    NDIlib_video_frame_v2_t mVideo;
    NDIlib_audio_frame_v3_t mAudio;
    std::deque<NDIlib_video_frame_v2_t> mVideoQueue;
    std::deque<NDIlib_audio_frame_v3_t> mAudioQueue;
    // BufferFormat from the source's sequence parameter set; 0 when none.
    uint8_t mBufferFormat = 0;

private:
    StatusT querySource();

    H26xParseLogLimits mParseLogLimits;
    void dropReceiver();
};

// An appsrc fed with the frames of one NdiSrcConnection, which it also
// reports to the co-processor.
//
// Threads: setup, setCaps and captureFrame on the pipeline's thread; the
// need-data and enough-data signals on streaming threads.
class NdiSrcElementBase : public Element {
public:
    struct Stats {
        std::atomic<uint32_t> rx{0}; // frames of the element's type pushed or dropped
        std::atomic<uint32_t> queued{0}; // not counted here
        std::atomic<uint32_t> dropped{0}; // not wanted, or refused by the appsrc
        std::atomic<uint32_t> emitted{0}; // pushed
    };

    NdiSrcElementBase(NdiSrcConnection& connection, MessageRouter& router, const char* name);

    virtual StatusT setup(PipelineConfig& config) = 0;
    virtual StatusT setCaps(PipelineConfig& config, Element& capsFilter) = 0;
    // STATUS_OK (pushed) and STATUS_NOTHING_TO_DO (nothing to push now) let
    // the pipeline go on; anything else stops it.
    virtual StatusT captureFrame() = 0;
    virtual void onNeedData() { mWanted.store(true); }
    virtual void onEnoughData() { mWanted.store(false); }

    Stats mStats;

protected:
    // Live, non-blocking, in time format, timestamped on push, with the
    // two flow signals connected.
    void setupAppSrc();
    GstFlowReturn pushBuffer(GstPtr<GstBuffer> buffer);

    NdiSrcConnection& mConnection;
    MessageRouter& mRouter;
    uint32_t mFourCC = 0;
    bool mCompressed = false;
    std::atomic<bool> mWanted{false};
    uint32_t mBufferCounter = 0;

private:
    static void needData(GstElement*, guint, gpointer self);
    static void enoughData(GstElement*, gpointer self);
};

class NdiVideoSrcElement : public NdiSrcElementBase {
public:
    // The owner is not used.
    NdiVideoSrcElement(NdiSrcConnection& connection, MessageRouter& router, void* owner, const char* name);

    StatusT setup(PipelineConfig& config) override;
    StatusT setCaps(PipelineConfig& config, Element& capsFilter) override;
    StatusT captureFrame() override;
    // Message 25: the source's video format.
    void reportVideoFormat();

private:
    bool matches(const NDIlib_video_frame_v2_t& frame) const;
    StatusT pushFrame(const NDIlib_video_frame_v2_t& frame);
    void dropUntilKeyframe();

    CodecConfig::Codec mCodec{};
    GstVideoFormat mVideoFormat = GST_VIDEO_FORMAT_UNKNOWN;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mRateN = 0;
    uint32_t mRateD = 0;
    bool mInterlaced = false;
    uint32_t mLineStride = 0;
    uint32_t mPayloadLength = 0;
    uint64_t mFrameDuration = 0;
    // Set when encoded frames had to be dropped: a decoder is fed again
    // only from the next key frame on.
    bool mAwaitKeyframe = false;
    H26xParseLogLimits mParseLogLimits;
};

class NdiAudioSrcElement : public NdiSrcElementBase {
public:
    // The owner is not used.
    NdiAudioSrcElement(NdiSrcConnection& connection, MessageRouter& router, void* owner, const char* name);

    // Sends message 26, the source's audio format.
    StatusT setup(PipelineConfig& config) override;
    StatusT setCaps(PipelineConfig& config, Element& capsFilter) override;
    StatusT captureFrame() override;

private:
    bool matches(const NDIlib_audio_frame_v3_t& frame) const;
    StatusT pushFrame(const NDIlib_audio_frame_v3_t& frame);

    uint32_t mAudioFormat = 0; // GstAudioFormat
    uint32_t mChannels = 0;
    uint32_t mSampleRate = 0;
    uint64_t mNsPerSample = 0;
};

// "buffer stats: rx=<n> queued=<n> dropped=<n> emitted=<n>".
std::ostream& operator<<(std::ostream& os, const NdiSrcElementBase::Stats& stats);
// "UYVY 1920x1080 @ 30000/1001 P" (I for a frame that is not progressive).
std::string printVideoFormat(const NDIlib_video_frame_v2_t& frame);
// "FLTp 2x 48000".
std::string printAudioFormat(const NDIlib_audio_frame_v3_t& frame);
// The GStreamer format of an NDI FourCC; the encoded format for H.264 and
// H.265, unknown for anything else.
GstVideoFormat videoFormatFromFourCC(uint32_t fourcc);
