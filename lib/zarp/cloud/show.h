#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "zarp/cloud/cloud_delegates.h"
#include "zarp/cloud/cloud_socket.h"
#include "zarp/cloud/cloud_socket_handlers.h"
#include "zarp/cloud/encoder_profile_lookup.h"
#include "zarp/cloud/encoder_profiles.h"
#include "zarp/cloud/link_stats_report.h"
#include "zarp/cloud/reconnect_backoff.h"
#include "zarp/cloud/service_info.h"
#include "zarp/cloud/show_info.h"

// The show connection: the unit's link to one cloud show. Idle until the
// account connection reports a link; then it joins the show, asks for its
// service configuration, the show, its devices and its servers, hands the
// host the service record and the show information, and decides whether
// ZARP streaming starts, restarts with a new server or only updates its
// settings. It also carries the link statistics up to the show.
namespace ZarpCloud {

struct ORVIK_preferred_encoder_profile_info {
    const ORVIK_input_format* inputFormat;
    const ORVIK_encoder_profile_info* encoderProfile;
};

class Show : public CloudSocketHandlers<Show> {
public:
    Show(void* facade, const DeviceClientCallbacks& callbacks, int32_t environment, uint32_t connTimeoutValue);
    virtual ~Show();
    Show(const Show&) = delete;
    Show& operator=(const Show&) = delete;

    static bool alive();
    // Ends every event, back-off step and ping of this object (see Device).
    void shutdown();

    void setDeviceId(const std::string& id);
    void setConnTimeoutValue(uint32_t seconds);

    // -1 without endpoint or when the connect cannot start; 0 when gone.
    int32_t connectToShowWebSocket(const std::string& baseUrl, const std::string& token, int32_t zarpId,
                                   const std::string& deviceInfoQuery);
    int32_t connectToShowWebSocketUsingShowURL(const std::string& url);
    void closeShowWS();
    void closeShowWS(const std::string& reason);
    void closeShowWS(uint16_t code, const std::string& reason);
    bool isConnected() const;

    // requests
    void findServers();
    void getShowInfo();
    void getDeviceInfo();
    void getDeviceServiceConfig();
    // Takes the record; sends it while the show lives.
    void sendPostStats(std::unique_ptr<LinkStatsReport> report);

    // incoming messages (I/O thread; callable directly)
    void messageFactory(const std::string& payload);

    // encoder-profile look-ups (host thread); the answer is a callback
    void getEncoderProfile(uint32_t frameSize, uint32_t frameRate, uint32_t scan, const std::string& profileId);
    void getPreferredEncoderProfileAndInputFormats(const ORVIK_input_format* format, const std::string& profileId);
    std::string profileId() const;

    // release hooks of the ZARP client's release
    void turnIsZARPStreamingNowOff();
    void turnOnPrivateCanFireZARPAfterRelease();
    void turnOffActiveZarpServiceFlag();

    uint8_t showServerField() const { return mIsTalkbackEnabled; }

    // Back-off and pings.
    void reattemptToConnect();
    void resetExpBackoffDelay();
    void sendPingShowWebSocket(int32_t threadPingId);
    static void turnPingOn();
    static void turnPingOff();

private:
    friend class CloudSocketHandlers<Show>;
    // The steps of an open once its hash is kept.
    void didOpen();
    // The show websocket's events (I/O thread); each is checked against the
    // open one's hash.
    void onOpen(const std::string& hash);
    void onMessage(const std::string& payload, const std::string& hash);
    void onClose(uint16_t code, const std::string& reason, const std::string& hash);
    void onFail(uint16_t state, uint32_t httpStatus);
    void onPongTimeout(const std::string& hash);
    // What goes to the host and the cloud.
    void report(int32_t state, int32_t reason);
    void updateConnLevel(int32_t level);
    void send(const std::string& payload);
    void sendAction(const char* action, const char* tag);

    // service configuration
    void processGetServiceConfigReturn(const nlohmann::json& message);
    void sendZARPServiceCallBack(ServiceValues values);
    void sendNoneServiceCallBack();
    void handOut(const ORVIK_service_info* record);
    void storeShowReturn(const nlohmann::json& message);
    void storeDeviceReturn(const nlohmann::json& message);

    // servers and the ZARP start
    void processServerReturn(const nlohmann::json& message);
    void processServerStateUpdate(const nlohmann::json& message);
    int CallReadyToFireZARP(const std::string& address, int32_t id);
    bool readyToFireZARP(bool settingsUpdateOnly);
    void triggerDidStartCallbackServerRunning(bool triggerDidStart);
    void callStart(bool settingsUpdateOnly, bool triggerDidStart);
    void resetLiveServerInfo();
    uint64_t releaseHooksSoFar();
    void markStreamingUnlessReleasedSince(uint64_t releaseHooks);

    // show information
    void DeviceAndShowInfo(bool serverAvailable);
    void checkNewDeviceSlot(const std::string& slot);

    // statistics and connection context
    void processConnectionContextMessage(const nlohmann::json& message);

    void* mFacade;
    DeviceClientCallbacks mCallbacks;
    int32_t mEnvironment = 0;

    // Guards the fields below that are not atomic. Held while a handler, a
    // connect path or a host request runs; never taken by the facade.
    mutable std::recursive_mutex mLock;
    CloudSocket mSocket;
    std::string mShowWebsocketBaseUrl;
    std::string mShowToken;
    int32_t mZarpId = 0;
    std::string mShowConnectUrl;
    bool mReconnectedAfterGoingAway = false;
    std::string mDeviceId;
    bool mOpen = false;

    // service configuration
    EncoderProfileLookup mProfiles{"Show", mFacade, mCallbacks};
    ServiceRecords mRecords;
    std::string mShowClass = "none";
    std::string mShowClassName = "none";
    std::string mStatsLevel = "none";
    uint32_t mStatsSendingInterval = 1;
    uint32_t mZarpLatencyValueMS = 0;
    nlohmann::json mLastShowReply;
    nlohmann::json mLastDeviceReply;
    std::list<std::unique_ptr<ORVIK_preferred_encoder_profile_info>> mPreferredRecords;

    // servers
    struct Server {
        std::string serverId;
        std::string ipv4;
        int32_t zarpID = 0;
        bool isOperational = false;
    } mServer;
    std::string mZarpEncryptionKeyBase64;
    std::string mCurrentIPv4;
    int32_t mCurrentZarpID = 0;
    std::atomic<bool> mIsZARPStreamingNow{false};
    std::atomic<bool> mPrivateCanFireZARPAfterRelease{true};
    // The host's release hooks run on its own thread while a server list is
    // handled here. A list handled across them must not mark the show as
    // streaming after the hooks cleared it: the new client would then never
    // be started. Each of the two hooks counts, and the list marks only if
    // none ran since it began.
    std::mutex mReleaseHookLock;
    uint64_t mReleaseHooks = 0;
    std::atomic<bool> mActiveZarpServiceFlag{false};

    // show information
    std::string mDeviceSlotLabel;
    bool mIsNewDeviceSlot = false;
    std::string mShowId;
    uint32_t mShowFrameRate = 255;
    std::list<std::unique_ptr<ShowVideoFormat>> mVideoFormats;
    std::list<std::unique_ptr<ShowAudioFormat>> mAudioFormats;
    std::list<std::unique_ptr<ORVIK_input_format>> mOutputFormats;

    // connection context
    std::atomic<uint8_t> mIsTally{0};
    std::atomic<uint8_t> mIsTalkbackEnabled{0};
    std::atomic<uint8_t> mIsReceivingEnabled{0};
};

} // namespace ZarpCloud
