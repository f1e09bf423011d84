#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "zarp/cloud/cloud_delegates.h"
#include "zarp/cloud/link_stats_report.h"

// The single object through which the host uses the cloud device client. It
// owns the device, account and show connections, keeps the connection level
// that says which of them to (re)open, passes host calls to them and their
// reports back to the host's delegates.
//
//   OrvikDeviceClient client(1, info, 0, 0, 0);   // QA, retry forever, cloud
//   client.setCloudConnDelegate(&host, false, false);
//   client.connect();                              // reads the pairing data
//   ...host answers: client.replyToReadPairingDataRequest(&record, found);
//   client.closeAllWebsockets();
namespace ZarpCloud {

class Device;
class Account;
class Show;

class OrvikDeviceClient {
public:
    // environment 0 prod, 1 qa, 2 dev; connTimeout in seconds (0 = retry
    // forever) for every connection's back-off; connectType 0 cloud, 1 and 2
    // direct view (no cloud connection); localTxMode as the host uses it.
    OrvikDeviceClient(int32_t environment, const DeviceInfo& info, uint32_t connTimeout, int32_t connectType,
                      int32_t localTxMode);
    ~OrvikDeviceClient();
    OrvikDeviceClient(const OrvikDeviceClient&) = delete;
    OrvikDeviceClient& operator=(const OrvikDeviceClient&) = delete;

    void connect();
    void closeAllWebsockets();

    int32_t getEnv() const { return mEnvironment; }
    int32_t getDeviceType() const;
    int32_t getConnectType() const;
    int32_t getLocalTxMode() const;
    int32_t getWebsoketConnLevel() const;

    void setCloudConnDelegate(DeviceClientCloudConnDelegate* delegate, bool isZARPLive, bool isFileUploader);
    void setFileUploaderDelegate(DeviceClientFileUploaderDelegate* delegate, bool isZARPLive, bool isFileUploader);
    // Returns only once no call of the delegate it replaces is running: the
    // caller may then delete that delegate. Not to be called from within the
    // show delegate's own operations.
    void setZARPShowDelegate(DeviceClientZARPShowDelegate* delegate, bool isZARPLive, bool isFileUploader);
    static void setIsZARPLive(bool live);

    void replyToReadPairingDataRequest(const PairingDataRecord* reply, int32_t found);
    void removePairingDataCB(const char* key, uint32_t keyLength);

    void sendRequestNewS3URLForFileUpload(const char* fileId, const char* fileName, const char* extension,
                                          uint64_t offset, uint64_t partSize, const char* creationTime);
    // 0 uploaded; 255 when no transfer could happen (client gone, no
    // account connection, direct view); else Account::uploadChunk's status.
    int32_t uploadChunk(const char* fileId, const uint8_t* data, uint64_t offset, uint64_t size);
    void fileComplete(const char* fileId, uint64_t fileSize);
    // Ends the upload transfers in progress and refuses later ones.
    void abortUploads();
    // Takes the record: the show sends it and frees it (freed too when there
    // is no show).
    void postStats(LinkStatsReport* report);

    // Sets the give-up limit (seconds, 0 = retry forever) of every
    // connection's back-off.
    void updateConnTimeoutValue(uint32_t seconds);
    // Replaces the three endpoints; refused (false) while a connection is
    // open or being opened.
    bool setNewWebsocketUrls(const char* device, const char* account, const char* show);
    // Test hook: closes the account (kind 2) or show (kind 3) socket as the
    // cloud's going away would.
    void debugGoingAwayClose(int32_t kind);

    // The connection objects, null when there is none (direct view).
    Show* show() const { return mShow.get(); }
    Account* account() const { return mAccount.get(); }

    // The current three-word identifier; empty before pairing.
    std::string threeWords();

    std::string deviceWebsocketUrl() const;
    std::string accountWebsocketUrl() const;
    std::string showWebsocketUrl() const;
    const DeviceClientCallbacks& callbacks() const { return mCallbacks; }

    static bool alive();
    static bool isZARPLive();
    static bool isFileUploader();

    // The endpoints of an environment; false for an unknown one.
    static bool environmentUrls(int32_t environment, std::string& device, std::string& account, std::string& show);

private:
    static const char* connLevelName(int32_t level);
    static OrvikDeviceClient* self(void* facade) { return static_cast<OrvikDeviceClient*>(facade); }

    // callback table entries
    static void reattemptToConnectEntry(void* facade);
    static void didJoinAccountEntry(void* facade);
    static void removedFromAccoutWSEntry(void* facade);
    static void placeholderEntry(void* facade, uintptr_t word);
    static void updateConnLevelEntry(void* facade, int32_t level);
    static void cloudConnectionEntry(void* facade, int32_t state, int32_t reason);
    static void returnAccountIDAndNicknameEntry(void* facade, const char* userId, const char* accountName,
                                                const char* deviceName, int32_t fwStatus);
    static void uploadReadyEntry(void* facade, const char* fileId, uint64_t offset, uint64_t size);
    static void uploadCompleteEntry(void* facade, const char* fileId, uint64_t offset, uint64_t size);
    static void fileUploadCompleteEntry(void* facade, const char* fileId, uint8_t done, uint64_t remaining,
                                        uint32_t error);
    static void listOfMissingChunksEntry(void* facade, const char* fileId, C2CMissingPart** list, uint32_t count);
    static void returnThreeWordsEntry(void* facade, const char* words);
    static void storePairingDataEntry(void* facade, const PairingDataRecord* record);
    static void removePairingDataEntry(void* facade, const char* key, uint32_t keyLength);
    static void readPairingDataEntry(void* facade, const char* key, uint32_t keyLength);
    static void didLinkToShowEntry(void* facade);
    static void readyToFireZARPEntry(void* facade, const char* serverIPv4, int32_t zarpID, const char* key,
                                     const char* statsLevel, int32_t interval, int32_t latency,
                                     uint8_t settingsUpdateOnly, int32_t frameRate, uint8_t receivingEnabled,
                                     uint8_t triggerDidStart);
    static void removedFromShowEntry(void* facade);
    static void serviceInfoEntry(void* facade, const void* info);
    static void encoderInfoEntry(void* facade, const void* profile, uint8_t found);
    static void zarpPreferredEncoderSettingsEntry(void* facade, const void* settings, uint8_t found);
    static void zarpShowInfoEntry(void* facade, const void* showInfo);
    static void zarpShowPrivateMessageEntry(void* facade, uintptr_t a, uintptr_t b);

    std::atomic<DeviceClientZARPShowDelegate*> mZarpShowDelegate{nullptr};
    // Held shared while the show delegate is called, alone while it is
    // replaced.
    std::shared_mutex mZarpShowDelegateLock;
    std::atomic<DeviceClientFileUploaderDelegate*> mFileUploaderDelegate{nullptr};
    std::atomic<DeviceClientCloudConnDelegate*> mCloudConnDelegate{nullptr};
    std::unique_ptr<Device> mDevice;
    std::unique_ptr<Account> mAccount;
    std::unique_ptr<Show> mShow;
    mutable std::mutex mUrlLock; // guards the three URLs once connections run
    std::string mDeviceUrl, mAccountUrl, mShowUrl;
    std::mutex mThreeWordsLock; // guards mThreeWords
    std::string mThreeWords;
    std::atomic<int32_t> mConnLevel{4};
    int32_t mEnvironment = 0;
    std::atomic<uint32_t> mConnTimeout{0};
    int32_t mDeviceType = 0;
    int32_t mLocalTxMode = 0;
    int32_t mConnectType = 255;
    DeviceClientCallbacks mCallbacks;
};

} // namespace ZarpCloud
