#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "gst_pipeline/element.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/h26x_parsing.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_config.h"
#include "orvik/media_frame_limits.h"
#include "orvik/orvik_zarp_interface.h"
#include "util/fd.h"
#include "util/log_rate_limit.h"
#include "util/status.h"

class ConfigInjectorInterface;
class MessageRouter;

// The beginning of the ZARP receive pipeline: a monitor observer of the ZARP
// interface that wraps every received monitor frame (a DMA buffer from
// nubrix; copied instead when its size or bytes are not fixed, as nubrix
// could shrink it under the decoder or write over it) as a GStreamer buffer
// and pushes it into the video application source or the application source
// of its audio channel. Video waits for a key frame; a frame whose sequence
// parameter set names another picture size than the pipeline decodes is
// dropped; gaps and backward jumps of the timestamps are detected; the
// co-processor is told which formats to expect (messages 27 and 28), and the
// configuration injector when the stream calls for another configuration.
//
// Threads: frames, listeners and answers on the socket client's thread, one
// at a time; configure, start and setVideoCaps on the building thread.
class ZarpSrc : public OrvikZarpInterface::MonitorRxObserver {
public:
    struct Stats {
        std::atomic<uint32_t> received{0}, emptyRun{0}, missing{0}, dropped{0}, emitted{0};
    };
    // Audio channels beyond this are refused: a channel number is the peer's
    // and each one would make a source.
    static constexpr unsigned kMaxAudioChannels = 16;
    // What the application sources queue at most; a frame past either bound
    // is dropped and counted. The sources are not blocking: the peer's
    // frames come on the socket client's thread, which must not wait for
    // the decoder. Frames queue here only while the pipeline starts or
    // falls behind, with a second of frames queued after the source
    // besides. Video: three frames of the largest an encoder makes, and two
    // seconds at 60 fps. Audio: a megabyte, and five seconds of AAC frames
    // (each wrapped frame keeps its peer's buffer open besides its bytes).
    static constexpr uint64_t kMaxQueuedVideoBytes = 3 * uint64_t(kMaxVideoFrameBytes);
    static constexpr uint64_t kMaxQueuedVideoFrames = 120;
    static constexpr uint64_t kMaxQueuedAudioBytes = 1000000;
    static constexpr uint64_t kMaxQueuedAudioFrames = 240;

    ZarpSrc(PipelineBase& pipeline, MessageRouter& router, std::shared_ptr<OrvikZarpInterface> zarp, const char* name);
    virtual ~ZarpSrc();
    ZarpSrc(const ZarpSrc&) = delete;
    ZarpSrc& operator=(const ZarpSrc&) = delete;

    StatusT configure(const PipelineConfig& config);
    StatusT start(const PipelineConfig& config);
    StatusT setVideoCaps(const PipelineConfig& config, Element& capsFilter);
    void createAudioAppSrc(unsigned int channels);
    StatusT configureVideoAudioFormat(bool video, bool audio);

    void onAudioData(std::vector<Fd>& fds, unsigned int size, unsigned int channel, unsigned int timestamp,
                     unsigned int sampleRate, unsigned int encodingFormat, bool connected,
                     const unsigned char* frameData) override;
    void onVideoData(std::vector<Fd>& fds, unsigned int size, unsigned int timestamp, StreamVideoFormat& format,
                     bool connected, const unsigned char* frameData) override;

    // The pipeline's side.
    std::atomic<int>& state() { return mState; }
    GstElement* videoAppSrc() const { return mVideoSource.element(); }
    // The application source of a channel, null when there is none.
    GstElement* audioAppSrc(size_t channel) const;
    unsigned int audioChannelCount() const { return mAudioChannels; }
    void setConfigInjector(ConfigInjectorInterface* injector) { mInjector = injector; }
    std::mutex& mutex() { return mMutex; }
    void setStreamingStatusFn(OrvikZarpInterface::StreamingStatusListener fn) { mStreamingStatusFn = std::move(fn); }
    const Stats& videoStats() const { return mVideoStats; }
    const Stats& audioStats() const { return mAudioStats; }
    void sendEndOfStream();

private:
    bool formatChanged(const StreamVideoFormat& format);
    void sendVideoFormat();
    void sendAudioFormat();
    void endStream(bool stopPipeline);
    // The frame in the descriptor, which this takes: the peer's buffer
    // wrapped, or a copy; null (counted in stats as dropped, logged) when
    // `size` is past the `largest` frame of its kind (the buffer untouched)
    // or the buffer does not hold `size` bytes.
    GstPtr<GstBuffer> takeFrame(Fd& fd, unsigned int size, uint32_t largest, Stats& stats, const char* kind);
    // Whether the frame's sequence parameter set, when it has one, names
    // the picture size the pipeline decodes; a frame that names another is
    // counted as dropped and logged.
    bool pictureFits(const uint8_t* data, size_t size);
    // Pushes the frame into the application source when its queue has
    // room for it; otherwise drops it (counted in stats, logged).
    void pushFrame(GstElement* source, GstPtr<GstBuffer> buffer, Stats& stats, const char* kind,
                   LogRateLimit& fullLogLimit);

    std::atomic<int> mState{0};
    MessageRouter& mRouter;
    bool mWaitForKeyFrame = true;
    // The picture size of the configured video caps; none (0) for an
    // interlaced format or before setVideoCaps, which runs on the building
    // thread.
    std::atomic<uint32_t> mPictureWidth{0};
    std::atomic<uint32_t> mPictureHeight{0};
    H26xParseLogLimits mParseLogLimits;
    Element mVideoSource;
    std::vector<std::unique_ptr<Element>> mAudioSources;
    Stats mVideoStats;
    Stats mAudioStats;
    StreamVideoFormat mStreamFormat;
    bool mStreamFormatKnown = false;
    uint32_t mFrameRate = 0;
    uint32_t mCodec = 0;
    uint8_t mBufferFormat = 19;
    bool mInterlaced = false;
    uint32_t mResolution = 138480;
    uint32_t mSampleRate = 255;
    uint32_t mEncoding = 255;
    std::atomic<unsigned int> mAudioChannels{0};
    unsigned int mDetectedChannels = 0;
    bool mDetectedValid = false;
    unsigned int mDetections = 0;
    bool mAudioSeen = false;
    std::chrono::steady_clock::time_point mLastAudio;
    uint64_t mVideoBase = 0;
    bool mVideoBaseValid = false;
    uint64_t mLastTimestamp = 0;
    bool mLastValid = false;
    uint64_t mFrameDuration = 0;
    uint32_t mFramesPushed = 0;
    uint64_t mAudioBase = 0;
    bool mAudioBaseValid = false;
    uint64_t mAudioDuration = 0;
    uint32_t mAudioFramesPushed = 0;
    uint64_t mLimit = 0;
    uint64_t mLimitCount = 0;
    PipelineBase& mPipeline;
    std::shared_ptr<OrvikZarpInterface> mZarp;
    // Set on the main thread, used on the socket client's; not locked here:
    // the injector's own lock orders its stop against an injection.
    std::atomic<ConfigInjectorInterface*> mInjector{nullptr};
    // Guards mStreamingStatusFn; held while it runs.
    std::mutex mMutex;
    OrvikZarpInterface::StreamingStatusListener mStreamingStatusFn;
};

// "ZarpSrc buffer stats: rx=.. missing=.. drop=.. emit=.."
std::ostream& operator<<(std::ostream& os, const ZarpSrc::Stats& stats);
