#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvik/orvik_zarp_host.h"
#include "orvik/orvik_zarp_part.h"
#include "orvik/stream_video_format.h"
#include "orvik/zarp_running_status.h"
#include "util/held_slot.h"
#include "util/status.h"
#include "zarp/client/zarp_format_codes.h"

class AccessUnitBuffers;
class BufferValve;

// The kind of a received monitor stream: 0 video, 1 audio (any other value
// counts as video).
enum eZarpStreamType : uint32_t {
    ZarpStreamVideo = 0,
    ZarpStreamAudio = 1,
};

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
//
// It reaches the client's core only through OrvikZarpHost; the core drives
// it through OrvikZarpPart. OrvikClient builds it and names it
// OrvikClient::Zarp; the gateway sets its observers.
class OrvikClientZarp final : public OrvikZarpPart {
public:
    class ZarpTallyObserver {
    public:
        // state: the two tally bytes, red then green.
        virtual void onTally(bool enabled, const char* state) = 0;

    protected:
        ~ZarpTallyObserver() = default;
    };
    class ZarpTalkbackReceiveObserver {
    public:
        virtual void onTalkbackReceive(const ZARP_stream* stream, bool isConnected) = 0;

    protected:
        ~ZarpTalkbackReceiveObserver() = default;
    };
    class ZarpTalkbackSupportedInfoObserver {
    public:
        virtual void onTalkbackSupported(bool supported) = 0;
        virtual void onTalkBackControlConfigUpdated(unsigned channel, bool isSubscribed, bool micOn, bool listenOn,
                                                    uint8_t listenLevel) = 0;

    protected:
        ~ZarpTalkbackSupportedInfoObserver() = default;
    };
    class ZarpSupportedInfoObserver {
    public:
        virtual void onSupportedModes(bool transmit, bool monitor) = 0;
        virtual void onShowVideoFormat(const StreamVideoFormat* format) = 0;

    protected:
        ~ZarpSupportedInfoObserver() = default;
    };
    class ZarpMonitorObserver {
    public:
        virtual void onMonitorReceive(eZarpStreamType type, unsigned channel, const ZARP_stream* stream,
                                      std::chrono::milliseconds time, bool isConnected) = 0;

    protected:
        ~ZarpMonitorObserver() = default;
    };
    class ZarpStreamObserver {
    public:
        virtual void onAudioFormatConfigured(StatusT result) = 0;

    protected:
        ~ZarpStreamObserver() = default;
    };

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

    explicit OrvikClientZarp(OrvikZarpHost& host);
    ~OrvikClientZarp() override;
    OrvikClientZarp(const OrvikClientZarp&) = delete;
    OrvikClientZarp& operator=(const OrvikClientZarp&) = delete;

    // One observer of each kind, set by the gateway; null clears. Each
    // returns once no other thread is still calling the observer it
    // replaces.
    void setTallyObserver(ZarpTallyObserver* observer) { mTallyObserver.set(observer); }
    void setTalkbackReceiveObserver(ZarpTalkbackReceiveObserver* observer) { mTalkbackReceiveObserver.set(observer); }
    void setTalkbackInfoObserver(ZarpTalkbackSupportedInfoObserver* observer) { mTalkbackInfoObserver.set(observer); }
    void setSupportedInfoObserver(ZarpSupportedInfoObserver* observer) { mSupportedInfoObserver.set(observer); }
    void setMonitorObserver(ZarpMonitorObserver* observer) { mMonitorObserver.set(observer); }
    void setStreamObserver(ZarpStreamObserver* observer) { mStreamObserver.set(observer); }

    // OrvikZarpPart
    StatusT start() override;
    StatusT stop() override;
    void shutdownValve() override;
    bool started() const override { return mStarted.load(); }
    bool clientMade() const override { return mClientMade.load(); }
    bool connected() const override { return mConnected.load(); }
    bool hevcAllowed() const override { return mHevcAllowed.load(); }
    void setTallyEnabled(bool on) override { mTallyEnabled = on; }
    void setTalkbackSupported(bool on) override;
    void setSupportedModes(bool transmit, bool monitor) override;
    bool updateShowFormats(ZARP_show_container_info* show) override;
    void announceShowVideoFormat() override;
    void setForceReconfigure() override { mForceReconfigure = true; }

    // The state of the show for the streaming status, while the ZARP live
    // service is selected.
    ZarpRunningStatus showStatus();

    StatusT configureVideoFormat(uint32_t bufferFormat, uint32_t codec, uint32_t rate,
                                 const std::function<void(unsigned, StreamVideoFormat&)>& result);
    StatusT configureAudioFormat(Au_SampleRate rate, Au_EncodingFormat format, unsigned channels);
    bool getShowVideoFormat(StreamVideoFormat& out);

    StatusT sendVideo(AccessUnitBuffers& frame, uint64_t timestamp);
    void sendVideoToServer(const uint8_t* data, int length, uint64_t timestamp);
    StatusT canSendAudio();
    StatusT sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback, int length1,
                      int length2, int length3, uint64_t timestamp);

    StatusT requestTalkbackFullUpdate();
    void requestTalkbackStateIfNeeded();
    StatusT sendTalkbackControl(int channel, unsigned control, unsigned value);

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

    int32_t quality() const { return mQuality.load(); }
    int32_t receiverCount() const { return mReceiverCount.load(); }
    bool talkbackEnabled() const { return mTalkbackEnabled.load(); }
    void setTalkbackEnabled(bool on) { mTalkbackEnabled = on; }
    bool tallyEnabled() const { return mTallyEnabled.load(); }
    bool transmitMode() const { return mTransmitMode.load(); }
    bool monitorMode() const { return mMonitorMode.load(); }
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

    bool isDirect() const { return mHost.directTransmit() || mHost.directReceive(); }

    OrvikZarpHost& mHost;
    // Called from the library's threads while the gateway may clear them.
    HeldSlot<ZarpTallyObserver> mTallyObserver;
    HeldSlot<ZarpTalkbackReceiveObserver> mTalkbackReceiveObserver;
    HeldSlot<ZarpTalkbackSupportedInfoObserver> mTalkbackInfoObserver;
    HeldSlot<ZarpSupportedInfoObserver> mSupportedInfoObserver;
    HeldSlot<ZarpMonitorObserver> mMonitorObserver;
    HeldSlot<ZarpStreamObserver> mStreamObserver;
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
