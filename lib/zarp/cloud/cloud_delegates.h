#pragma once

#include <cstdint>

// The interfaces between the cloud device client and its host: the records
// that cross it, the three delegate interfaces the host implements, and the
// callback table through which the connection objects report to the facade.
//
//   class Host : public DeviceClientCloudConnDelegate {
//       void cloudConnectionCallback(int32_t state, int32_t reason) override { ... }
//       void readPairingDataRequest(const char* key, uint32_t len) override { ... }
//   };
//   client.setCloudConnDelegate(&host, false, false);
//
// Delegates are called on the client's threads (websocket I/O threads, its
// back-off and ping threads) or on the host's own thread: an implementation
// must be callable from several threads.

namespace ZarpCloud {

// Cloud connection state reported through cloudConnectionCallback.
enum CloudConnectionState : int32_t {
    kNoConnection = 0,
    kConnecting = 1,
    kConnectedUnpaired = 2,
    kConnectedPaired = 3,
};

// Reason given with a state; kReasonNone with every state but NoConnection.
enum NoConnectionReason : int32_t {
    kUnreachableCloud = 0,
    kFailedAuth = 1,
    kTimeout = 2,
    kReasonNone = 255,
};

// Error of a failed file completion.
enum ORVIK_c2c_error : uint32_t {
    kC2cNoError = 0,
    invalidFileID = 1,
    TooMuchDataUploaded = 2,
    c2cUnknownError = 255,
};

// A pairing value on its way to or from the host's store. The texts are
// NUL-terminated; data is null in a read reply that found nothing.
struct PairingDataRecord {
    const char* key = nullptr;
    uint32_t keyLength = 0;
    const char* data = nullptr;
    uint32_t dataLength = 0;
};

// One byte range that the cloud still misses of an uploaded file.
struct C2CMissingPart {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The host's description of the unit.
struct DeviceInfo {
    int32_t deviceType = 0;
    const char* identifier = "";
    const char* systemName = "";
    const char* systemVersion = "";
    const char* orvikVersion = nullptr; // null becomes "none"
};

class DeviceClientCloudConnDelegate {
public:
    virtual void serviceInfo(const void* /*info*/) { }
    virtual void encoderInfo(const void* /*profile*/, uint8_t /*found*/) { }
    virtual void zarpPreferredEncoderSettings(const void* /*settings*/, uint8_t /*found*/) { }
    virtual void zarpShowInfo(const void* /*showInfo*/) { }
    virtual void zarpShowPrivateMessage(uintptr_t /*a*/, uintptr_t /*b*/) { }
    virtual void returnThreeWords(const char* /*words*/) { }
    virtual void cloudConnectionCallback(int32_t /*state*/, int32_t /*reason*/) { }
    virtual void returnAccountIDAndNickname(const char* /*userId*/, const char* /*accountName*/,
                                            const char* /*deviceName*/, int32_t /*fwStatus*/)
    { }
    virtual void storePairingData(const PairingDataRecord* /*record*/) { }
    virtual void removePairingData(const char* /*key*/, uint32_t /*keyLength*/) { }
    // The host answers later through OrvikDeviceClient::replyToReadPairingDataRequest.
    virtual void readPairingDataRequest(const char* /*key*/, uint32_t /*keyLength*/) { }
    virtual ~DeviceClientCloudConnDelegate() = default;
};

class DeviceClientFileUploaderDelegate {
public:
    virtual void uploadReady(const char* /*fileId*/, uint64_t /*offset*/, uint64_t /*size*/) { }
    virtual void uploadComplete(const char* /*fileId*/, uint64_t /*offset*/, uint64_t /*size*/) { }
    virtual void fileUploadComplete(const char* /*fileId*/, uint8_t /*done*/, uint64_t /*remaining*/,
                                    uint32_t /*error*/)
    { }
    // The receiver owns the list and every entry (allocated with new).
    virtual void listOfMissingChunks(const char* /*fileId*/, C2CMissingPart** list, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            delete list[i];
        delete[] list;
    }
    virtual ~DeviceClientFileUploaderDelegate() = default;
};

class DeviceClientZARPShowDelegate {
public:
    virtual void didConnectToShow(int32_t /*deviceType*/, const char* /*serverIPv4*/, int32_t /*zarpID*/,
                                  const char* /*zarpEncryptionKeyBase64*/, const char* /*statsLevel*/,
                                  int32_t /*statsInterval*/, int32_t /*zarpLatencyValueMS*/,
                                  uint8_t /*settingsUpdateOnly*/, int32_t /*showFrameRate*/,
                                  uint8_t /*receivingEnabled*/, uint8_t /*triggerDidStart*/, const char* /*threeWords*/)
    { }
    virtual void didDisConnectFromShow(const char* /*reason*/, int32_t /*code*/) { }
    virtual ~DeviceClientZARPShowDelegate();
};

// The facade's table of entry points, copied into Device, Account and Show.
// Every entry takes the facade as its first argument; a null entry is not
// called.
struct DeviceClientCallbacks {
    void (*reattemptToConnect)(void* facade) = nullptr;
    void (*didJoinAccount)(void* facade) = nullptr;
    void (*removedFromAccoutWS)(void* facade) = nullptr;
    void (*placeholderCallback)(void* facade, uintptr_t word) = nullptr;
    void (*updateConnLevelCallback)(void* facade, int32_t level) = nullptr;
    void (*didLinkToShow)(void* facade) = nullptr;
    void (*readyToFireZARP)(void* facade, const char* serverIPv4, int32_t zarpID, const char* key,
                            const char* statsLevel, int32_t interval, int32_t latency, uint8_t settingsUpdateOnly,
                            int32_t frameRate, uint8_t receivingEnabled, uint8_t triggerDidStart) = nullptr;
    void (*removedFromShow)(void* facade) = nullptr;
    void (*cloudConnectionCallback)(void* facade, int32_t state, int32_t reason) = nullptr;
    void (*returnAccountIDAndNickname)(void* facade, const char* userId, const char* accountName,
                                       const char* deviceName, int32_t fwStatus) = nullptr;
    void (*uploadReady)(void* facade, const char* fileId, uint64_t offset, uint64_t size) = nullptr;
    void (*uploadComplete)(void* facade, const char* fileId, uint64_t offset, uint64_t size) = nullptr;
    void (*fileUploadComplete)(void* facade, const char* fileId, uint8_t done, uint64_t remaining,
                               uint32_t error) = nullptr;
    void (*listOfMissingChunks)(void* facade, const char* fileId, C2CMissingPart** list, uint32_t count) = nullptr;
    void (*returnThreeWords)(void* facade, const char* words) = nullptr;
    void (*storePairingDataCB)(void* facade, const PairingDataRecord* record) = nullptr;
    void (*removePairingDataCB)(void* facade, const char* key, uint32_t keyLength) = nullptr;
    void (*readPairingDataCB)(void* facade, const char* key, uint32_t keyLength) = nullptr;
    void (*serviceInfoCallback)(void* facade, const void* info) = nullptr;
    void (*encoderInfoCallback)(void* facade, const void* profile, uint8_t found) = nullptr;
    void (*zarpPreferredEncoderSettingsCallback)(void* facade, const void* settings, uint8_t found) = nullptr;
    void (*zarpShowInfoCallback)(void* facade, const void* showInfo) = nullptr;
    void (*zarpShowPrivateMessageCallback)(void* facade, uintptr_t a, uintptr_t b) = nullptr;
};

} // namespace ZarpCloud
