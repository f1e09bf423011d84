#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "zarp/cloud/cloud_delegates.h"
#include "zarp/cloud/cloud_socket.h"
#include "zarp/cloud/cloud_socket_handlers.h"
#include "zarp/cloud/encoder_profile_lookup.h"
#include "zarp/cloud/encoder_profiles.h"
#include "zarp/cloud/part_uploader.h"
#include "zarp/cloud/reconnect_backoff.h"
#include "zarp/cloud/service_info.h"

// The account connection: the websocket opened with the account token. It
// asks for the show link on every open, carries the camera-to-cloud upload
// (signed part URLs, the PUT of each part, the clean-up verdict) and gives
// the unit back to pairing when the cloud rejects or unpairs it.
namespace ZarpCloud {

class Account : public CloudSocketHandlers<Account> {
public:
    Account(void* facade, const DeviceClientCallbacks& callbacks, int32_t environment, uint32_t connTimeoutValue);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    static bool alive();
    // Ends every event, back-off step and ping of this object (see Device).
    void shutdown();

    void setEnv(int32_t environment);
    void setDeviceId(const std::string& id);
    void setAccountToken(const std::string& token);
    void setDeviceInfoQuery(const std::string& query);

    int connectToAccount(const std::string& url);
    void closeAccountWS(const std::string& reason);
    void closeAccountWS(uint16_t code, const std::string& reason);
    void requestLink();
    void sendMsg(int id, const std::string& payload, const std::string& label);
    void deleteAccountToken();
    void removedFromAccount();
    void messageFactory(const std::string& payload);

    // Upload, any thread of the caller.
    void sendRequestNewS3URLForFileUpload(const char* fileId, const char* fileName, const char* extension,
                                          uint64_t offset, uint64_t partSize, const char* creationTime);
    // 0 uploaded; -1 no data or no URL for the part; 255 nothing done (the
    // account is gone); else the transfer's failure (libcurl's code, 22 for
    // an HTTP error status). Blocks for the transfer.
    int32_t uploadChunk(const char* fileId, const uint8_t* data, uint64_t offset, uint64_t size);
    void fileComplete(const char* fileId, uint64_t fileSize);
    // Ends the transfers in progress (CURLE_ABORTED_BY_CALLBACK) and refuses
    // later ones at once: a program that stops never waits behind a PUT.
    void abortUploads() { mUploadsAborted.store(true); }

    // Service configuration and encoder profiles (host thread).
    void getDeviceServiceConfig();
    void getEncoderProfile(uint32_t frameSize, uint32_t frameRate, uint32_t scan, const std::string& profileId);
    std::string profileId() const;
    static uint32_t findFirmwareUpdateStatus(const std::string& text);

    // Back-off and pings.
    void setConnTimeoutValue(uint32_t seconds);
    void reattemptToConnect();
    void resetExpBackoffDelay();
    void sendPingAccountWebSocket(int32_t threadPingId);
    static void turnPingOn();
    static void turnPingOff();
    int32_t getPingProcessID() const { return mSocket.pingId(); }
    uint32_t exponentialBackoffDelay() const { return mSocket.backoffDelay(); }

    // The last link-to-show, for the facade.
    std::string showWebsocketUrl() const;
    std::string showToken() const;
    int32_t zarpID() const;

private:
    friend class CloudSocketHandlers<Account>;
    // The account websocket's events (I/O thread).
    void onOpen(const std::string& hash);
    void onMessage(const std::string& payload, const std::string& hash);
    void onClose(uint16_t code, const std::string& reason, const std::string& hash);
    void onFail(uint16_t state, uint32_t httpStatus);
    void onPongTimeout(const std::string& hash);
    // The steps of an open once its hash is kept, and the state reported
    // to the host.
    void didOpen();
    void report(int32_t state, int32_t reason);
    void removedFromAccoutWS();
    void processLinkToShowMsg(const nlohmann::json& message);
    void printLinkedShowInfo();
    void processServerSignedUrlReturn(const nlohmann::json& message);
    void processRecordingCleanUpReturn(const nlohmann::json& message);
    void fileUploadCompleteCallback(const nlohmann::json& message);
    void listOfMissingChunksCallback(const std::string& fileId, const nlohmann::json& missing);
    void processMissingPartBasedPartState(const std::string& fileId, uint64_t offset, uint64_t size,
                                          const std::string& partStatus);
    void sendRecordingCleanUpMsg(const std::string& fileId, uint64_t fileSize);
    void storeURL(const std::string& fileId, uint64_t offset, const std::string& url);
    std::string findStoredURL(const std::string& fileId, uint64_t offset);
    void processConnectionContextMsg(const nlohmann::json& message);
    void processGetServiceConfigReturn(const nlohmann::json& message);
    void processServiceConfigUpdate(const nlohmann::json& message);
    void handOut(const ORVIK_service_info* record);

    void* mFacade;
    DeviceClientCallbacks mCallbacks;

    // Guards the connection and link fields. Never held while calling the
    // facade entries that lead into the device connection.
    mutable std::recursive_mutex mLock;
    CloudSocket mSocket;
    std::string mShowWebsocketUrl, mShowToken;
    int32_t mShowZarpId = 0;
    std::string mAccountBaseUrl;
    std::string mAccountConnectUrl;
    std::string mAccountTokenKey;
    int32_t mEnvironment = 0;
    bool mGoingAway = false;
    std::string mDeviceId, mAccountToken, mDeviceInfoQuery;

    struct LinkedShow {
        std::string showId, deviceId, name, slot, token, websocketUrl;
        int32_t zarpID = 0;
        double createdAt = 0;
    } mLinkedShow;

    // Signed part URLs by (file id, offset): a part of one file never takes
    // another file's URL. Guards only the table; no other lock is taken
    // while it is held.
    std::mutex mUrlLock;
    std::map<std::pair<std::string, uint64_t>, std::string> mReceivedUrls;
    std::atomic<bool> mUploadsAborted{false};
    // The part PUTs, keeping their connections between parts.
    PartUploader mPartUploader{mUploadsAborted};

    std::list<std::string> mKeptTexts; // guarded by mLock

    // account information, guarded by mLock
    uint32_t mFirmwareUpdateStatus = 255;
    std::string mAccountName = "NULL";
    std::string mDeviceName = "NULL";
    std::string mUserId = "NONE";

    // service configuration
    EncoderProfileLookup mProfiles{"Account", mFacade, mCallbacks};
    ServiceRecords mRecords;
};

} // namespace ZarpCloud
