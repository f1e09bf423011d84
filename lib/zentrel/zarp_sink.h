#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

#include "gst_pipeline/codec_family.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/pipeline_config.h"
#include "message_router/message_router.h"
#include "zentrel/multi_mono_audio_src.h"
#include "orvik/orvik_zarp_interface.h"
#include "util/status.h"

class Dispatcher;

// Message 124 from the co-processor: a non-zero first byte mutes the
// talkback channel.
struct msg_streaming_talk_back_mute_control {
    uint8_t mute;
    uint8_t reserved[3];
};

// The end of the ZARP send pipeline: an application sink that hands every
// encoded frame to its own OrvikZarpDelegation (by DMA-buffer descriptor
// whenever it can), owns the multi-mono audio source and sends its AAC
// channels the same way. It announces the formats, reports to the
// co-processor when the production cannot take the video (message 122),
// applies the talkback mute (message 124) and passes the streaming state on.
//
// Threads: configure and createAudioSource on the building thread; video on
// the appsink's streaming thread, each audio channel on its own; listeners on
// the socket client's thread; message 124 on the router's thread.
class ZarpSinkElement : public Element, public MultiMonoAudioSrc::MonoAudio::Observer {
public:
    struct Stats {
        std::atomic<uint32_t> videoReceived{0}, videoDropped{0}, videoUnsynchronised{0}, videoSent{0}, videoCopied{0},
            audioReceived{0}, audioDropped{0}, audioUnsynchronised{0}, audioSent{0}, audioCopied{0}, audioCorrected{0};
    };
    static constexpr unsigned kMaxAudioChannels = 4;

    ZarpSinkElement(MessageRouter& router, Dispatcher* dispatcher, bool talkbackTx, const char* name,
                    unsigned int unused);
    ~ZarpSinkElement() override;

    StatusT configure(const PipelineConfig& config);
    StatusT createAudioSource(GstElement* bin, bool testSource, bool audioCountSet);
    StatusT configureVideoAudioFormat();
    void onVideoFormatConfigured(unsigned int failType, StreamVideoFormat& format);
    GstFlowReturn newVideoBuffer(GstBuffer* buffer, CodecFamily family);
    GstFlowReturn handlenewAudioBuffer(GstBuffer* buffer, unsigned char channel);
    void onMonoAudio(GstElement* sink, uint8_t channel) override;

    // The pipeline's side. The two functions are set holding mutex().
    std::mutex& mutex() { return mMutex; }
    void setVideoFormatFailureFn(std::function<void()> fn) { mVideoFormatFailureFn = std::move(fn); }
    void setStreamingStatusFn(OrvikZarpInterface::StreamingStatusListener fn) { mStreamingStatusFn = std::move(fn); }
    void setAvSyncEnabled(bool enabled) { mAvSyncEnabled = enabled; }
    void setAvSynchronised(bool synchronised) { mAvSynchronised = synchronised; }
    bool reportVideoFormat() const { return mReportVideoFormat; }
    void setReportVideoFormat(bool report) { mReportVideoFormat = report; }
    // The last video answer (fail type and wanted format), for the replay.
    unsigned int lastFailType(StreamVideoFormat* format);
    const Stats& stats() const { return mStats; }
    MultiMonoAudioSrc* audioSource() const { return mAudioSource.get(); }
    AudioOutputExpectedChannels audioLayout() const { return mAudioLayout; }
    // Takes the audio layout as decided and tells the ZARP side; before this
    // no layout is announced (createAudioSource decides it).
    void announceAudioLayout(AudioOutputExpectedChannels layout);
    OrvikZarpInterface* zarp() const { return mZarp.get(); }
    GstAllocator* allocator() const { return mAllocator.get(); }

    // The "codec_output" heap's allocator (registered for the encoder), or
    // null when the heap is missing.
    static GstObjectPtr<GstAllocator> obtainDmaHeapAllocator();

private:
    using HandOver = std::function<StatusT(Fd& fd, const unsigned char* data, unsigned offset, unsigned length)>;

    static GstFlowReturn onNewSample(GstElement* sink, gpointer data);
    static GstPadProbeReturn onSinkQuery(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    // Sink-side failures (no memory, mapping) as the result; the hand-over's
    // own result in handOverResult, copied when a heap copy was made.
    StatusT sendBuffer(GstBuffer* buffer, const HandOver& handOver, StatusT& handOverResult, bool& copied);
    void onVideoAnswer(unsigned int failType, StreamVideoFormat& format);
    StatusT onTalkbackMute(msg_streaming_talk_back_mute_control& message);

    MessageRouter& mRouter;
    std::atomic<int> mState{0};
    Stats mStats;
    gulong mNewSampleId = 0;
    GstObjectPtr<GstAllocator> mAllocator;
    std::unique_ptr<OrvikZarpInterface> mZarp;
    // Per channel, each touched only by its own channel's thread; sized up
    // front so that no channel's thread moves another's entry.
    std::array<uint64_t, kMaxAudioChannels> mLastAudioTimestamp{};
    std::array<bool, kMaxAudioChannels> mAudioSeen{};
    bool mAvSyncEnabled = false;
    std::atomic<bool> mAvSynchronised{false};
    bool mTalkbackTx;
    uint32_t mVideoFormat = 0;
    uint32_t mCodec = 0;
    uint32_t mFrameRate = 0;
    uint32_t mSampleRate = a_other_au_sample_rate;
    uint32_t mEncoding = a_other_au_format;
    uint32_t mAudioChannels = 0;
    // Guards the last video answer (written on the socket client's thread,
    // read by the pipeline's replay).
    std::mutex mAnswerMutex;
    unsigned int mLastFailType = 0;
    StreamVideoFormat mLastFormat;
    // Guards the two pipeline functions; held while they run.
    std::mutex mMutex;
    std::function<void()> mVideoFormatFailureFn;
    std::atomic<bool> mReportVideoFormat{false};
    OrvikZarpInterface::StreamingStatusListener mStreamingStatusFn;
    std::atomic<AudioOutputExpectedChannels> mAudioLayout{NoAudio};
    // Set once the layout is decided: only then is it announced, so the ZARP
    // side never hears a provisional one.
    std::atomic<bool> mAudioLayoutKnown{false};
    std::atomic<bool> mTalkbackMute{true};
    MessageRouter::StructCallbackFn<msg_streaming_talk_back_mute_control> mTalkbackMuteHandler;
    std::unique_ptr<MultiMonoAudioSrc> mAudioSource;
};

// "{video rx=.. dropped=../.. sent=.. copied=.. / audio rx=.. dropped=../..
// sent=.. copied=.. corrected=..}"
std::ostream& operator<<(std::ostream& os, const ZarpSinkElement::Stats& stats);
