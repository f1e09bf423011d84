#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "event/event.h"
#include "event/event_hook.h"
#include "orvik/cloud_config.h"
#include "orvik/orvik_client.h"
#include "orvik/orvik_zarp_interface.h"

class Dispatcher;
class OrvikGatewayMedia;

// nubrix's hub between the cloud client, the peers' ZARP streaming (it is
// the OrvikZarpInterface the control-socket handlers feed) and the
// co-processor handler, which registers for its events. One per process,
// built on the "service" dispatcher:
//
//   OrvikGateway gateway(&serviceThread.dispatcher(), &mainDispatcher);
//   gateway.registerConnectionStateObserver(&cloudHandler);
//   gateway.registerCloudConfigObserver(&cloudHandler);
//   gateway.setTallyObserver(&cloudHandler);
//   gateway.client().setPairingDataObserver(&cloudHandler);
//   gateway.start();                       // just before the main loop runs
//   ... zarpHandler: gateway.handleVideoData(fd, nullptr, offset, length, ts);
//   ... every registered party deregisters before it goes.
//
// Observers are called on the cloud client's threads; registration may run
// on any thread and waits while a fan-out is calling, so a party that has
// deregistered is never called again.
class OrvikGateway : public OrvikClient::ConnectionStateObserver,
                     public OrvikZarpBase,
                     public CloudConfig::CloudConfigObserver,
                     public OrvikClient::ZarpTallyObserver,
                     public OrvikClient::ZarpTalkbackReceiveObserver,
                     public OrvikClient::ZarpTalkbackSupportedInfoObserver,
                     public OrvikClient::ZarpSupportedInfoObserver,
                     public OrvikClient::ZarpMonitorObserver,
                     public OrvikClient::ZarpStreamObserver {
public:
    // Told of the cloud connection state and of the ZARP live show.
    class ConnectionStateObserver {
    public:
        virtual void onConnectionStatus(OrvikClient::ConnectionState state);
        virtual void onZarpLiveConnectionStateChanged(bool connected);

    protected:
        ~ConnectionStateObserver() = default;
    };
    // Asked to have the peer pipeline announce its input format.
    class ZarpRequester {
    public:
        virtual void requestInputFormat(unsigned reason);

    protected:
        ~ZarpRequester() = default;
    };

    // The clocks run on `dispatcher` ("service"); the client's restart runs
    // on `mainDispatcher` (null: the constructing thread's).
    explicit OrvikGateway(Dispatcher* dispatcher, Dispatcher* mainDispatcher = nullptr);
    ~OrvikGateway() override;
    OrvikGateway(const OrvikGateway&) = delete;
    OrvikGateway& operator=(const OrvikGateway&) = delete;

    // Starts the cloud connection; once, from the program's start-up.
    StatusT start() override;
    // Completes the connection after new device information; with a
    // connection in place the information waits for the next restart.
    void connectCloud();

    void registerConnectionStateObserver(ConnectionStateObserver* observer);
    void deregisterConnectionStateObserver(ConnectionStateObserver* observer);
    void registerCloudConfigObserver(CloudConfig::CloudConfigObserver* observer);
    void deregisterCloudConfigObserver(CloudConfig::CloudConfigObserver* observer);
    void registerZarpRequester(ZarpRequester* requester);
    void deregisterZarpRequester(ZarpRequester* requester);
    // One of each kind; null clears it.
    void setTallyObserver(OrvikClient::ZarpTallyObserver* observer);
    void setTalkbackReceiveObserver(OrvikClient::ZarpTalkbackReceiveObserver* observer);
    void setTalkbackInfoObserver(OrvikClient::ZarpTalkbackSupportedInfoObserver* observer);
    void setSupportedInfoObserver(OrvikClient::ZarpSupportedInfoObserver* observer);
    void setMonitorObserver(OrvikClient::ZarpMonitorObserver* observer);

    // The destination last selected (a copy taken under its mutex).
    CloudDestination destination() const;
    OrvikClient& client() { return *mClient; }

    // OrvikZarpInterface (nubrix's main thread).
    StatusT configureVideo(uint32_t videoFormat, uint32_t codec, uint32_t frameRate, VideoConfigResult result) override;
    StatusT configureAudio(Au_SampleRate sampleRate, Au_EncodingFormat encoding, unsigned int channels) override;
    StatusT handleVideoData(Fd& fd, const unsigned char* data, unsigned int offset, unsigned int length,
                            unsigned long timestamp) override;
    StatusT handleAudioData(unsigned char channel, Fd& fd, const unsigned char* data, unsigned int offset,
                            unsigned int length, unsigned long timestamp) override;
    StatusT stop() override;
    bool isRemote() override;
    bool isConnected() override;
    StatusT setAudioOutputExpectedChannels(AudioOutputExpectedChannels layout) override;

    // Asks every requester, then the registered input-format function.
    void requestInputFormat(unsigned reason);

    // The cloud client's events (its threads).
    void onConnectionStatus(OrvikClient::ConnectionState state) override;
    void onZarpLiveShowConnection(bool connected) override;
    void onThreeWordsChanged(const char* threeWords) override;
    void onDestinationSelect(int type, const char* description, const char* destination, int showClass,
                             const char* showClassName, const char* url, const char* streamKey,
                             const char* selectedQuality, bool c2cProgressiveUpload, int c2cRecordMode,
                             bool c2cSupportsUpTo4k, bool supportsHEVC) override;
    void onDestinationUpdate(int type, const std::vector<CloudConfig::DestinationPropertyUpdate>& updates) override;
    void onNoService() override;
    void onEncoderInformation() override;
    void onTalkbackSupported(bool supported) override;
    void onTalkBackControlConfigUpdated(unsigned channel, bool isSubscribed, bool micOn, bool listenOn,
                                        uint8_t listenLevel) override;
    void onSupportedModes(bool transmit, bool monitor) override;
    void onShowVideoFormat(const StreamVideoFormat* format) override;
    void onTally(bool enabled, const char* state) override;
    void onTalkbackReceive(const ZARP_stream* stream, bool isConnected) override;
    void onMonitorReceive(eZarpStreamType type, unsigned channel, const ZARP_stream* stream,
                          std::chrono::milliseconds time, bool isConnected) override;
    void onAudioFormatConfigured(StatusT result) override;

    // True while the 1 s streaming-status clock runs.
    bool streamingStatusRunning() const { return mStreamingStatusRunning.load(); }

private:
    void onStreamingStatusTick();
    void startStreamingStatus();
    void stopStreamingStatus();
    template <typename Observer>
    void setSingle(Observer*& slot, Observer* observer, const char* overwriteMessage);
    template <typename Observer>
    Observer* single(Observer* const& slot);

    // Guards the observer lists and single slots; held (recursively) while
    // a fan-out calls them, so deregistration waits for calls in flight.
    mutable std::recursive_mutex mObserverMutex;
    std::vector<ConnectionStateObserver*> mConnectionStateObservers;
    std::vector<CloudConfig::CloudConfigObserver*> mCloudConfigObservers;
    std::vector<ZarpRequester*> mZarpRequesters;
    OrvikClient::ZarpTallyObserver* mTallyObserver = nullptr;
    OrvikClient::ZarpTalkbackReceiveObserver* mTalkbackReceiveObserver = nullptr;
    OrvikClient::ZarpTalkbackSupportedInfoObserver* mTalkbackInfoObserver = nullptr;
    OrvikClient::ZarpMonitorObserver* mMonitorObserver = nullptr;
    OrvikClient::ZarpSupportedInfoObserver* mSupportedInfoObserver = nullptr;

    // Guards mDestination.
    mutable std::mutex mDestinationMutex;
    CloudDestination mDestination;

    std::unique_ptr<OrvikClient> mClient;
    // The video access units and the audio queue with its pacer.
    std::unique_ptr<OrvikGatewayMedia> mMedia;

    EventHook<OrvikGateway, void, Clock> mStreamingStatusClock;
    std::atomic<bool> mStreamingStatusRunning{false};
};
