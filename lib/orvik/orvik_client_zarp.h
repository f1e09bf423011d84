#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvik/orvik_client.h"
#include "orvik/stream_video_format.h"
#include "util/status.h"
#include "zarp/client/zarp_format_codes.h"

class AccessUnitBuffers;
class BufferValve;

// The ZARP part of the cloud client: starts and stops the library's ZARP
// client, follows its connection, keeps the transmit formats with the
// library's stream encoders, checks formats against the show, sends video
// (paced by its buffer valve) and audio, and handles what the show sends
// back (monitor streams, talkback, tally, talkback state).
//
// Threads: configuration and sendVideo on nubrix's main thread, sendAudio
// and the status poll on the gateway's "service" thread, the valve's sends
// on "BufferValve", the callbacks on the library's threads. The stream
// mutex keeps encoders alive while a send uses them and keeps sends out of
// the library client's release.
class OrvikClient::Zarp {
public:
    // A show format entry: six library video values, the show's output
    // frame rate as a co-processor code, and the show's audio.
    struct ShowFormat {
        // The input format the show takes, in the library's values.
        ZARP_video_format video;
        uint32_t outputFrameRate;
        uint32_t sampleRate;
        uint32_t encodingFormat;
        uint32_t channelCount;
        bool operator==(const ShowFormat& o) const;
    };
    struct RxStats {
        explicit RxStats(const char* statsName)
            : name(statsName)
        { }
        const char* name;
        uint32_t received = 0;
        uint32_t lost = 0;
        uint16_t lastSeq = 0;
        bool hasLast = false;
        uint64_t lastTime = 0;
        bool hasTime = false;
        unsigned lossPercent() const;
        void count(uint16_t seq, uint64_t timeMs);
        void reset();
    };
    struct TalkbackChannel {
        uint8_t listenLevel = 0;
        uint8_t micOn = 0;
        uint8_t listenOn = 0;
        uint8_t isSubscribed = 0;
        bool operator==(const TalkbackChannel& o) const
        {
            return listenLevel == o.listenLevel && micOn == o.micOn && listenOn == o.listenOn
                && isSubscribed == o.isSubscribed;
        }
    };

    explicit Zarp(OrvikClient& owner);
    ~Zarp();
    Zarp(const Zarp&) = delete;
    Zarp& operator=(const Zarp&) = delete;

    StatusT start();
    StatusT stop();
    // Stops the valve's thread: the first step of the client's teardown.
    void shutdownValve();

    StatusT configureVideoFormat(uint32_t bufferFormat, uint32_t codec, uint32_t rate,
                                 const std::function<void(unsigned, StreamVideoFormat&)>& result);
    StatusT configureAudioFormat(Au_SampleRate rate, Au_EncodingFormat format, unsigned channels);
    bool getShowVideoFormat(StreamVideoFormat& out);
    bool updateShowFormats(ZARP_show_container_info* show);

    StatusT sendVideo(AccessUnitBuffers& frame, uint64_t timestamp);
    void sendVideoToServer(const uint8_t* data, int length, uint64_t timestamp);
    StatusT canSendAudio();
    StatusT sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback, int length1,
                      int length2, int length3, uint64_t timestamp);

    StatusT requestTalkbackFullUpdate();
    void requestTalkbackStateIfNeeded();
    StatusT sendTalkbackControl(int channel, unsigned control, unsigned value);
    void setSupportedModes(bool transmit, bool monitor);

    // The received-container handler.
    void onZarpRx(ZARP_received_streams_container* container, bool isConnected);
    // A received talkback state (stream type 23) into the channel table;
    // each changed channel is told to the talkback-information observer.
    void updateTalkbackState(const ZARP_stream* stream);

    bool isTransmitting();
    bool isReceivingReliably();
    // The device transmits: direct transmit, or cloud mode in transmit mode.
    bool deviceTransmits() const;
    bool transmitAllowed() const;
    bool configurationAccepted() const;

    bool started() const { return mStarted.load(); }
    // ORVIK_start_zarp_client ran and no release since.
    bool clientMade() const { return mClientMade.load(); }
    bool connected() const { return mConnected.load(); }
    int32_t quality() const { return mQuality.load(); }
    int32_t receiverCount() const { return mReceiverCount.load(); }
    bool talkbackEnabled() const { return mTalkbackEnabled.load(); }
    void setTalkbackEnabled(bool on) { mTalkbackEnabled = on; }
    bool tallyEnabled() const { return mTallyEnabled.load(); }
    void setTallyEnabled(bool on) { mTallyEnabled = on; }
    bool transmitMode() const { return mTransmitMode.load(); }
    bool monitorMode() const { return mMonitorMode.load(); }
    bool hevcAllowed() const { return mHevcAllowed.load(); }
    void setForceReconfigure() { mForceReconfigure = true; }
    uint32_t codec() const { return mCodec.load(); }
    bool videoFormatComplete();
    bool talkbackStateReceived() const { return mFirstStatusReceived.load(); }
    uint32_t emptyContainers() const { return mEmptyContainers.load(); }
    std::map<int32_t, TalkbackChannel> talkbackChannels();

    // The texts of the library's format codes, for the logs.
    static std::string videoFormatText(const ZARP_video_format& format);
    static std::string audioFormatText(uint32_t sampleRate, uint32_t encodingFormat, uint32_t channels);
    // The library's frame rate as frames per second (60 for unknown).
    static double framesPerSecond(uint32_t zarpFrameRate);
    // The show rate pairs: (input, output) library values a show takes.
    static bool ratePairs(uint32_t input, uint32_t output);
    // The fail-type mask of a refused candidate against the show's format.
    static unsigned formatMismatch(const ZARP_video_format& candidate, const StreamVideoFormat& show);

    // The library's callbacks (user data: the part).
    static void didStart(void* user);
    static void didRemove(void* user);
    static void didConnect(void* user, int32_t connected);
    static void didDisconnect(void* user);
    static void didReceive(void* user, ZARP_received_streams_container* container, int32_t isConnected);
    static void didConnectionQualityChange(void* user, uint32_t quality, uint32_t count);

private:
    void setConnected(bool value);
    void clearTally();
    bool isShowVideoFormatSupported(const ZARP_video_format& candidate);
    // The show's format for a refusal, naming an input rate the show takes.
    bool refusalFormat(const ZARP_video_format& candidate, StreamVideoFormat& out);
    bool isShowAudioFormatSupported(uint32_t rate, uint32_t format, unsigned channels);
    StatusT createVideoStream(ORVIK_client_context* handle);
    StatusT createAudioStreams(ORVIK_client_context* handle);
    void releaseVideoStream();
    void releaseAudioStreams();
    void notifyRequestedFormat();

    OrvikClient& mOwner;
    std::atomic<uint32_t> mCodec{1};

    // Guards the formats, the show format list, the encoders and metadata.
    std::recursive_mutex mStreamMutex;
    ZARP_video_format mVideoFormat;
    uint32_t mSampleRate = 255;
    uint32_t mEncodingFormat = 255;
    uint32_t mChannelCount = 0;
    std::vector<ShowFormat> mShowFormats;
    std::atomic<bool> mHevcAllowed{false};
    std::atomic<uint32_t> mFormatMismatch{0};
    ZARP_stream_encoder* mVideoEncoder = nullptr;
    zarp::StreamVideoFormatMetadata* mVideoMetadata = nullptr;
    ZARP_stream_encoder* mAudioStreamEncoders[3] = {nullptr, nullptr, nullptr};
    zarp::StreamAudioFormatMetadata* mAudioMetadata[3] = {nullptr, nullptr, nullptr};

    std::atomic<bool> mStarted{false};
    std::atomic<bool> mClientMade{false};
    std::atomic<bool> mVideoFormatComplete{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mForceReconfigure{false};
    std::atomic<int32_t> mQuality{0};
    std::atomic<uint32_t> mFramesSent{0};
    uint32_t mFramesSeenByPoll = 0;
    uint32_t mRxTotalSeenByPoll = 0;
    std::atomic<uint32_t> mEmptyContainers{0};
    std::atomic<int32_t> mReceiverCount{0};

    // Guards the receive statistics (delivery threads write, the poll reads).
    std::mutex mRxMutex;
    RxStats mVideoRxStats{"video"};
    RxStats mAudioRxStats{"audio"};

    std::atomic<bool> mTallyEnabled{false};
    std::atomic<bool> mTalkbackEnabled{false};
    std::atomic<bool> mTransmitMode{false};
    std::atomic<bool> mMonitorMode{false};

    // Guards the talkback channel table.
    std::mutex mTalkbackMutex;
    std::atomic<bool> mFirstStatusReceived{false};
    std::map<int32_t, TalkbackChannel> mChannelMap;

    std::unique_ptr<BufferValve> mValve;
};
