#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "zarp/cloud/cloud_delegates.h"
#include "zarp/cloud/cloud_socket.h"
#include "zarp/cloud/cloud_socket_handlers.h"

// The device connection: pairs the unit with a cloud account. An unpaired
// unit connects with its UUID and receives its device secret (the three
// words a user enters on the partner's hub); once claimed it receives its
// device id and account token, stores them through the host and hands over
// to the account connection.
namespace ZarpCloud {

class Device : public CloudSocketHandlers<Device> {
public:
    Device(void* facade, const DeviceClientCallbacks& callbacks, const DeviceInfo& info, int32_t environment,
           uint32_t connTimeoutValue);
    // The lightweight form: no websocket; its store requests reach the host
    // through the table's storePairingDataCB with userData. Used to import
    // pairing data kept elsewhere; it leaves the process's Device alone.
    Device(int32_t environment, const DeviceClientCallbacks& callbacks, void* userData);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Connect paths: the connection id, 0 (nothing to connect), or -1.
    int connectToWebSocket(const std::string& url);
    int connectWithBakedSecret(const std::string& url, const std::string& secret);
    void closeDeviceWS();
    void closeDeviceWebsocket();
    void didJoinAccount();
    void returnThreeWords(const std::string& words);
    void registerAccount();
    void messageFactory(const std::string& text);

    // Pairing data through the host.
    void ReadPairingData1();
    void ReadPairingData2();
    void ReadPairingData3();
    void ProcessReplyToReadPairingData(const PairingDataRecord* reply, int32_t found, const std::string& url);
    void storeDeviceSecret();
    void storeDeviceID();
    void storeAccountToken();
    void removeStoredDeviceSecret();
    // Selects the environment's pairing-data key names.
    void setEnv(int32_t environment);
    // Stores a secret and UUID kept elsewhere under the device-secret key,
    // and the secret as the current three words.
    void migrationStoreDeviceSecret(const std::string& secret, const std::string& uuid);
    void setDeviceIdAndToken(const std::string& deviceId, const std::string& accountToken);
    std::string threeWords() const;

    // Back-off and pings.
    void setConnTimeoutValue(uint32_t seconds);
    void reattemptToConnect();
    void sendPingDeviceWebSocket(int32_t threadPingId);
    static void turnPingOn();
    static void turnPingOff();
    int32_t getPingProcessID() const { return mSocket.pingId(); }

    // What the facade hands to the account connection.
    std::string deviceId() const;
    std::string storedAccountToken() const;
    std::string deviceInfoQuery() const;
    void clearStoredAccountToken();
    std::string uuid() const;
    uint32_t exponentialBackoffDelay() const { return mSocket.backoffDelay(); }

    static bool alive();
    // Ends every event, back-off step and ping of this object; waits for one
    // that runs. The destructor does it too; the facade does it for all
    // connection objects before it deletes any.
    void shutdown();

private:
    friend class CloudSocketHandlers<Device>;
    // The state reported to the host.
    void report(int32_t state, int32_t reason);
    // The device websocket's events (I/O thread).
    void onOpen(const std::string& hash);
    void onMessage(const std::string& payload, const std::string& hash);
    void onClose(uint16_t code, const std::string& reason, const std::string& hash);
    void onFail(uint16_t state, uint32_t httpStatus);
    void onPongTimeout(const std::string& hash);
    const char* keepText(const std::string& text);
    void storeValue(const std::string& key, const std::string& value, int kind);
    void readValue(const std::string& key);
    void logDeviceInfo() const;
    void ensureUUID();
    void buildUUIDURL();
    void goingAwayReconnect();
    bool usable() const { return mLightweight || alive(); }

    void* mFacade;
    DeviceClientCallbacks mCallbacks;
    bool mLightweight = false;

    // Guards every field below that is not atomic. Held while a handler or a
    // connect path runs; the account connection never holds its own lock
    // while it calls into this object.
    mutable std::recursive_mutex mLock;
    // Without a websocket in the lightweight form.
    CloudSocket mSocket;
    std::string mDeviceWebsocketUrl;
    std::string mUuidUrl;
    std::string mDeviceSecretUrl;
    bool mGoingAway = false;
    std::string mDeviceSecret;
    std::string mAccountToken;
    std::string mDeviceId;
    bool mBakedSecret = false;
    std::string mStoredThreeWords;
    std::string mStoredDeviceId;
    std::string mStoredAccountToken;

    std::string mIdentifier, mSystemName, mSystemVersion, mOrvikVersion;
    int32_t mDeviceType = 0;
    std::string mDeviceInfoQuery;
    bool mUnsupportedType = false;
    std::string mUuid;

    int32_t mEnvironment = 0;
    std::string mKeySecret, mKeyDeviceId, mKeyAccountToken, mHubHost;

    // Texts and records handed to the host stay valid until destruction.
    std::list<std::string> mKeptTexts;
    std::list<PairingDataRecord> mKeptRecords;
};

} // namespace ZarpCloud
