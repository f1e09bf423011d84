#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orvik/orvik_zarp_host.h"
#include "orvik/orvik_zarp_part.h"
#include "orvik/stream_video_format.h"
#include "orvik/zarp_rx_stats.h"
#include "orvik/zarp_show_formats.h"
#include "orvik/zarp_talkback_channels.h"
#include "orvik/zarp_running_status.h"
#include "orvik/zarp_sender_drops.h"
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

    // OrvikZarpPart. Life cycle (orvik_client_zarp.cpp).
    StatusT start() override;
    StatusT stop() override;
    void shutdownValve() override;
    bool started() const override { return mStarted.load(); }
    bool clientMade() const override { return mClientMade.load(); }
    bool connected() const override { return mConnected.load(); }
    // The show information (orvik_client_zarp_show.cpp).
    bool hevcAllowed() const override { return mHevcAllowed.load(); }
    void setTallyEnabled(bool on) override { mTallyEnabled = on; }
    void setTalkbackSupported(bool on) override;
    void setSupportedModes(bool transmit, bool monitor) override;
    bool updateShowFormats(ZARP_show_container_info* show) override;
    void announceShowVideoFormat() override;
    void setForceReconfigure() override { mForceReconfigure = true; }

    // The device transmits: direct transmit, or cloud mode in transmit mode.
    bool deviceTransmits() const;
    bool transmitAllowed() const;
    bool configurationAccepted() const;

    // Transmit formats, checked against the show
    // (orvik_client_zarp_formats.cpp).
    StatusT configureVideoFormat(uint32_t bufferFormat, uint32_t codec, uint32_t rate,
                                 const std::function<void(unsigned, StreamVideoFormat&)>& result);
    StatusT configureAudioFormat(Au_SampleRate rate, Au_EncodingFormat format, unsigned channels);
    bool getShowVideoFormat(StreamVideoFormat& out);
    bool videoFormatComplete();
    uint32_t codec() const { return mCodec.load(); }

    // Paced video (orvik_client_zarp_video.cpp): sendVideo queues in the
    // valve, whose thread calls sendVideoToServer.
    StatusT sendVideo(AccessUnitBuffers& frame, uint64_t timestamp);
    void sendVideoToServer(const uint8_t* data, int length, uint64_t timestamp);

    // Audio (orvik_client_zarp_audio.cpp).
    StatusT canSendAudio();
    StatusT sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback, int length1,
                      int length2, int length3, uint64_t timestamp);

    // Receive (orvik_client_zarp_rx.cpp): the received-container handler.
    void onZarpRx(ZARP_received_streams_container* container, bool isConnected);
    uint32_t emptyContainers() const { return mEmptyContainers.load(); }

    // Tally and talkback (orvik_client_zarp_talkback.cpp).
    StatusT requestTalkbackFullUpdate();
    void requestTalkbackStateIfNeeded();
    StatusT sendTalkbackControl(int channel, unsigned control, unsigned value);
    // A received talkback state (stream type 23) into the channel table;
    // each changed channel is told to the talkback-information observer.
    void updateTalkbackState(const ZARP_stream* stream);
    bool talkbackEnabled() const { return mTalkbackEnabled.load(); }
    void setTalkbackEnabled(bool on) { mTalkbackEnabled = on; }
    bool tallyEnabled() const { return mTallyEnabled.load(); }
    bool talkbackStateReceived() const { return mTalkbackChannels.firstStatusReceived(); }
    std::map<int32_t, OrvikCloud::ZarpTalkbackChannels::Channel> talkbackChannels()
    {
        return mTalkbackChannels.channels();
    }

    // Statistics for the streaming status (orvik_client_zarp_status.cpp).
    // The state of the show, while the ZARP live service is selected.
    ZarpRunningStatus showStatus();
    bool isTransmitting();
    bool isReceivingReliably();
    int32_t quality() const { return mQuality.load(); }
    int32_t receiverCount() const { return mReceiverCount.load(); }
    bool transmitMode() const { return mTransmitMode.load(); }
    bool monitorMode() const { return mMonitorMode.load(); }

    // The library's callbacks (user data: the part; orvik_client_zarp.cpp).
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
    // The library's stream encoders and format metadata.
    StatusT createVideoStream(ORVIK_client_context* handle);
    StatusT createAudioStreams(ORVIK_client_context* handle);
    void releaseVideoStream();
    void releaseAudioStreams();
    // Tells of the frames the library's sender dropped since the last send.
    void noteSenderDrops();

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
    uint32_t mSampleRate = OrvikCloud::kZarpUnset;
    uint32_t mEncodingFormat = OrvikCloud::kZarpUnset;
    uint32_t mChannelCount = 0;
    std::vector<OrvikCloud::ZarpShowFormat> mShowFormats;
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
    OrvikCloud::ZarpRxStats mVideoRxStats{"video"};
    OrvikCloud::ZarpRxStats mAudioRxStats{"audio"};

    std::atomic<bool> mTallyEnabled{false};
    std::atomic<bool> mTalkbackEnabled{false};
    std::atomic<bool> mTransmitMode{false};
    std::atomic<bool> mMonitorMode{false};

    OrvikCloud::ZarpTalkbackChannels mTalkbackChannels;

    std::unique_ptr<BufferValve> mValve;

    // Video that cannot be sent yet comes with every frame: each line is
    // told once per interval.
    LogRateLimit mNotConnectedLogLimit;
    LogRateLimit mNotConfiguredLogLimit;
    LogRateLimit mNoEncoderLogLimit;
    // What the library's sender dropped unsent, told after each send.
    OrvikCloud::ZarpSenderDrops mVideoDrops;
    OrvikCloud::ZarpSenderDrops mAudioDrops;
};
