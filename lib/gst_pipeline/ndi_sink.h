#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gst_pipeline/codec_family.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/ndi_lib.h"
#include "gst_pipeline/ndi_parameter_sets.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// The last element of each branch of the NDI transmit pipeline: an appsink
// whose samples go to the NDI sender that the pipeline's three sinks (main
// video, preview video, audio) share. Encoded video and AAC are sent as
// scatter lists behind a 44-byte packet header without copying the payload;
// raw float audio and raw video with the plain frame functions. Nothing is
// sent while no receiver is connected.
//
//   NdiSinkElement main("NdiVideoSink", false, 0, true, false);
//   main.setModelName(&model);                      // and the other strings
//   std::shared_ptr<NDILib> ndi = main.initNdiSender(discoveryServers);
//   main.configure(config, ndi, NdiSinkElement::kMainVideo);
//   main.mEncoder = encoder;
//   main.pollNdiStatus();
//   ...                                             // run
//   main.stopNdiStatusPolling();
//
// Threads: construction, the setters, initNdiSender, configure and the
// polling start and stop on the pipeline's thread; samples on the appsink's
// streaming thread; key-frame polling on a thread of its own; the
// asynchronous-send completion on a thread of the NDI library.
class NdiSinkElement : public Element {
public:
    enum StreamKind : uint32_t { kAnyMedia = 0, kAudio = 1, kPreviewVideo = 2, kMainVideo = 3 };

    // Sends one buffer through the element's sender.
    class OutputBufferHandler {
    public:
        explicit OutputBufferHandler(NdiSinkElement& element)
            : mElement(element)
        { }
        // STATUS_INVALID_PARAMETER for a null buffer, STATUS_INVALID_OPERATION
        // for a buffer without memory (both logged); otherwise STATUS_OK,
        // also when the media type is not one that is sent.
        StatusT push(GstBuffer* buffer, CodecFamily family);

    private:
        NdiSinkElement& mElement;
    };

    NdiSinkElement(const char* name, bool sendDisabled, uint32_t poolMinBuffers, bool clockVideo, bool clockAudio);
    // Polling must have been stopped.
    ~NdiSinkElement() override;

    void setModelName(const std::string* text);
    void setUserName(const std::string* text);
    void setSystemVersion(const std::string* text);
    void setDeviceId(const std::string* text);
    void setDeviceZid(const std::string* text);

    // Creates the sender with its configuration, name and product metadata;
    // empty when the library cannot be initialised ("failed to initialize
    // NDI lib") or the sender cannot be created.
    std::shared_ptr<NDILib> initNdiSender(const std::string& discoveryServers);
    // Prepares the appsink for a stream kind and takes the sender; STATUS_OK.
    StatusT configure(const PipelineConfig& config, std::shared_ptr<NDILib> ndi, uint32_t kind);
    void setConnectionsChangedCallback(std::function<void()> callback);

    void pollNdiStatus();
    void stopNdiStatusPolling();
    // True once for each key-frame request a receiver made.
    bool takeKeyframeRequest();

    const std::string& senderName() const { return mSenderName; }
    const std::string& productMetadata() const { return mProductMetadata; }

    // The encoder whose "target-bitrate" follows the sender; set by the owner
    // before the first sample.
    GstElement* mEncoder = nullptr;
    // The sender's connection count at the last sample; read by the
    // connections-changed callback, and by the owner's thread while samples
    // flow.
    std::atomic<int> mConnections{0};
    const bool mSendDisabled;
    const uint32_t mPoolMinBuffers;

    // The 100 ns timecode of a video frame: from a valid frame timecode at
    // the configured rate, else "synthesize" (the largest signed value).
    static int64_t videoTimecode(GstBuffer* buffer, uint32_t rateNumerator, uint32_t rateDenominator);
    // The NDI timestamp (100 ns): the frame's capture time, else its PTS.
    static int64_t ndiTimestamp(GstBuffer* buffer);
    // kbit/s for the encoder from the sender's bit/s: at least 3000, at
    // most 30000.
    static uint32_t encoderBitrate(int64_t bitsPerSecond);

private:
    friend class OutputBufferHandler;

    static GstFlowReturn onNewSample(GstElement* sink, gpointer data);
    static GstPadProbeReturn onSinkQuery(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    static void onVideoSendComplete(void* opaque, const NDIlib_video_frame_v2_t* frame);

    GstFlowReturn handleSample();
    bool readCaps();
    void sendCompressedVideo(GstBuffer* buffer, CodecFamily family);
    void sendCompressedAudio(GstBuffer* buffer, bool omitExtraData);
    void sendRawAudio(GstBuffer* buffer);
    void sendRawVideo(GstBuffer* buffer);
    void pollLoop();
    std::shared_ptr<NDILib> ndi();

    // pipeline thread, then streaming thread
    std::atomic<bool> mReady{false};
    OutputBufferHandler mOutputHandler{*this};
    bool mClockVideo;
    bool mClockAudio;
    std::shared_ptr<CodecExtraData> mCodecData;
    uint32_t mAudioFramesSent = 0;
    uint32_t mLastTargetBitrate = 0;

    // Read from the caps on the streaming thread.
    std::string mMediaType;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mProgressive = 0;
    uint32_t mRawFourCC = 0;
    uint32_t mFrameRateN = 0;
    uint32_t mFrameRateD = 0;
    int mChannels = 0;
    int mSampleRate = 0;
    int mSamplesPerFrame = 1024;
    std::string mStreamFormat;

    std::string mModel;
    std::string mUserName;
    std::string mSystemVersion;
    std::string mDeviceId;
    std::string mDeviceZid;
    std::string mSenderName;
    std::string mProductMetadata;
    uint32_t mKind = kAnyMedia;
    uint32_t mTimecodeRateN = 1;
    uint32_t mTimecodeRateD = 1;
    std::function<void()> mConnectionsChanged;

    // guards mNdi, mPollThread, mRunning and mSeenKeyframeRequests
    std::mutex mMutex;
    std::shared_ptr<NDILib> mNdi;
    std::thread mPollThread;
    bool mRunning = false;
    // The sender's request count that takeKeyframeRequest() last saw.
    uint64_t mSeenKeyframeRequests = 0;
};
