#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "event/event.h"
#include "event/event_hook.h"
#include "orvik/cloud_config.h"
#include "orvik/orvik_device_identity.h"
#include "orvik/orvik_encoder_profile_table.h"
#include "orvik/orvik_zarp_host.h"
#include "orvik/orvik_zarp_part.h"
#include "util/held_slot.h"
#include "util/status.h"
#include "zarp/flat/zarp_flat_types.h"

class Dispatcher;

// The core of nubrix's cloud client: drives the ZARP library's cloud
// connection through its flat entry points, receives its callbacks (on the
// library's threads) and passes what happens to the observers below. It
// knows its ZARP part only as an OrvikZarpPart, attached by OrvikClient,
// and the part knows the core only as an OrvikZarpHost. The device identity
// (OrvikDeviceIdentity) and the encoder profile table
// (OrvikEncoderProfileTable) are parts of their own, each with its lock.
//
//   OrvikClient client(mainDispatcher);                // the core with its ZARP part
//   client.setConnectionStateObserver(&gateway);
//   client.setPairingDataObserver(&coproHandler);   // connect() asks it for the device info
//   client.connect();
//   ... client.deviceIdentity().setDeviceInfo(...); client.completeConnectToOrvikCloud();
class OrvikClientCore : public OrvikZarpHost {
public:
    enum ConnectionState : uint32_t {
        NoConnection = 0,
        Connecting = 1,
        ConnectedUnpaired = 2,
        ConnectedPaired = 3,
    };
    enum NoConnectionReason : int32_t {
        UnreachableCloud = 0,
        FailedAuth = 1,
        Timeout = 2,
    };
    enum Environment : int32_t { Prod = 0, Qa = 1, Dev = 2 };
    // The cloud service types; 255 none.
    enum ServiceType : uint32_t {
        ServiceZarpLive = 0,
        ServiceC2C = 1,
        ServiceRtmp = 2,
        ServiceSrt = 3,
        ServiceNone = 255
    };
    // The class of a ZARP show.
    enum ShowClass : uint32_t { ShowNone = 0, ShowLive = 1, ShowMonitor = 2, ShowDirect = 3 };

    class ConnectionStateObserver {
    public:
        virtual void onConnectionStatus(ConnectionState state) = 0;
        virtual void onZarpLiveShowConnection(bool connected) = 0;
        virtual void onThreeWordsChanged(const char* threeWords) = 0;

    protected:
        ~ConnectionStateObserver() = default;
    };
    // Keys and data are secrets: only keys (and lengths) may be logged.
    class PairingDataEventObserver {
    public:
        virtual StatusT requestReadPairingData(const std::string& key) = 0;
        virtual StatusT requestStorePairingData(const std::string& key, const char* data, size_t length) = 0;
        virtual StatusT requestRemovePairingData(const std::string& key) = 0;
        virtual StatusT requestDeviceInfo() = 0;

    protected:
        ~PairingDataEventObserver() = default;
    };
    class AccountInfoEventObserver {
    public:
        virtual void notifyAccountInfo() = 0;

    protected:
        ~AccountInfoEventObserver() = default;
    };
    // The camera-to-cloud upload part as the connection logic sees it: the
    // upload gateway implements it and is attached by the program.
    class UploadPart {
    public:
        virtual bool isStarted() const = 0;
        // Starts the upload client on the current handle.
        virtual void start() = 0;
        // Marks the part not started (the handle is going away).
        virtual void markStopped() = 0;
        // Tells the part's observer whether the server can be reached.
        virtual void notifyServerAvailable(bool available) = 0;

    protected:
        ~UploadPart() = default;
    };

    // The process restart after a lost connection, and after a direct-mode
    // start that could not run.
    static constexpr int64_t kRestartAfterLostConnectionUs = 10000000;
    static constexpr int64_t kRestartAfterFailedDirectStartUs = 20000000;

    // A selection of the encoder profile table for the co-processor.
    using EncoderProfile = OrvikEncoderProfileTable::EncoderProfile;
    using CodecRequest = OrvikEncoderProfileTable::CodecRequest;

    ~OrvikClientCore();
    OrvikClientCore(const OrvikClientCore&) = delete;
    OrvikClientCore& operator=(const OrvikClientCore&) = delete;

    // Settings (start-up and the co-processor handler).
    void setEnvironment(int32_t environment) { mEnvironment = environment; }
    void setLibraryLogging(int32_t enabled) { mLibraryLogging = enabled; }
    void setInterfaceName(const std::string& name) { mInterfaceName = name; }
    void setIpAddress(const std::string& address) { mIpAddress = address; }
    void setDirectTransmit(bool on) { mDirectTransmit = on; }
    void setDirectReceive(bool on) { mDirectReceive = on; }
    void setRestartAction(std::function<void()> action) { mRestartAction = std::move(action); }
    // Returns once no other thread is still calling the part it replaces.
    void setUploadPart(UploadPart* part) { mUploadPart.set(part); }

    // Each returns once no other thread is still calling the observer it
    // replaces.
    void setConnectionStateObserver(ConnectionStateObserver* observer) { mConnectionStateObserver.set(observer); }
    void setPairingDataObserver(PairingDataEventObserver* observer) { mPairingDataObserver.set(observer); }
    void setAccountInfoObserver(AccountInfoEventObserver* observer) { mAccountInfoObserver.set(observer); }
    void setCloudConfigObserver(CloudConfig::CloudConfigObserver* observer) { mCloudConfigObserver.set(observer); }

    // What the connection tells the cloud of the device: set by the
    // co-processor's device information and the command line's model, read
    // at each connection.
    OrvikDeviceIdentity& deviceIdentity() { return mDeviceIdentity; }

    // Starts the connection (or asks the pairing-data observer for the
    // device information first).
    void connect();
    void completeConnectToOrvikCloud();
    // Completes the connection when none exists; with one, the device
    // information set meanwhile waits for the next restart.
    void completeConnectIfIdle();
    // Releases the library client and connects again; main thread.
    void restart();
    void restartZarpIfDirectModeChanged();
    StatusT replyReadPairingData(bool found, const std::string& key, const void* data, int length);

    // Service configuration and encoder profiles.
    void configureService(const ORVIK_service_info* record);
    void applyServiceType(unsigned type, bool& restarted);
    void onZarpShowInfo(ORVIK_show_info* show);
    // Rebuilds the encoder profile table from the library's profiles for
    // the input formats of `list` (see OrvikEncoderProfileTable).
    StatusT setInputFormats(ORVIK_input_format_list* list);
    // Records the co-processor's input for a gateway destination type and
    // selects its downscale format in the encoder profile table.
    void requestCodecConfig(uint32_t resolution, uint32_t frameRate, bool interlaced, unsigned destination);
    // The profile to encode with, the co-processor's request and the
    // selection made for it.
    OrvikEncoderProfileTable& encoderProfiles() { return mEncoderProfiles; }
    void getRtmpDetails(std::string& url, std::string& streamKey);
    // The passphrase an SRT URL carries ("passphrase=" up to "&" or the
    // end); empty for a URL of 10 characters or less.
    static std::string passphraseOf(const std::string& url);
    static unsigned toDestinationType(unsigned serviceType);

    // Read access.
    ConnectionState connectionState() const { return mConnectionState.load(); }
    std::string threeWords() { return lockedText(mThreeWords); }
    // Keeps an identifier fetched from the library outside its callback.
    void setThreeWords(const std::string& words);
    std::string accountId() { return lockedText(mAccountId); }
    std::string accountName() { return lockedText(mAccountName); }
    std::string deviceName() { return lockedText(mDeviceName); }
    int32_t accountStatus() const { return mAccountStatus.load(); }
    int32_t environment() const { return mEnvironment; }
    bool directTransmit() const override { return mDirectTransmit; }
    bool directReceive() const override { return mDirectReceive; }
    std::string interfaceName() override { return mInterfaceName; }
    std::string ipAddress() override { return mIpAddress; }
    uint32_t serviceType();
    uint32_t showClass() const { return mShowClass.load(); }
    bool monitorShow() const override { return mShowClass.load() == ShowMonitor; }
    bool hasHandle();
    // Runs `use` with the library context (or null) held against a restart.
    // Never waits for a release or for another user: safe from the
    // library's callbacks and from inside another `use`.
    void withHandle(const std::function<void(ORVIK_client_context*)>& use) override;
    void notifyZarpLiveShowConnection(bool connected) override;

    // The library's callbacks (user data: the client).
    static void cloudConnectionCallback(void* user, int32_t state, int32_t reason);
    static void returnThreeWordsCallback(void* user, const char* text);
    static void returnAccountIDAndNicknameCB(void* user, const char* accountId, const char* accountName,
                                             const char* deviceName, int32_t status);
    static void storePairingDataCallback(void* user, const ORVIK_pairing_data* record);
    static void removePairingDataCallback(void* user, const char* key, int32_t length);
    static void readPairingDataRequestCallback(void* user, const char* key, int32_t length);
    static void serviceInfoCallback(void* user, const ORVIK_service_info* record);
    static void encoderInfoCallback(void* user, const EncoderProfile* profile, bool valid);
    static void zarpShowInfoCallback(void* user, ORVIK_show_info* show);

    static const char* connectionStateName(uint32_t state);
    static const char* noConnectionReasonName(int32_t reason);
    static const char* serviceTypeName(uint32_t type);

protected:
    // The restart hook and the posted restarts run on `mainDispatcher`
    // (null: the constructing thread's). Built only as OrvikClient, which
    // attaches the ZARP part.
    explicit OrvikClientCore(Dispatcher* mainDispatcher);
    // The ZARP part the connection logic starts, stops and feeds; owned from
    // here on. Once, before the client is used.
    void attachZarpPart(std::unique_ptr<OrvikZarpPart> part) { mZarpPart = std::move(part); }
    // The client's teardown: the restarts, the valve's thread, the ZARP
    // client, the library context. The first thing the final class's
    // destructor does, while the object is still whole: the valve's and the
    // main dispatcher's threads call into it through its virtuals until then,
    // and each base destructor changes the object's dynamic type.
    void shutdown();

private:
    // A copy of one of the texts under the text mutex.
    std::string lockedText(const std::string& text);
    void onRestartHook();
    // The posted restart of a service change, and the start of the new
    // service that follows it.
    void onRestartRequest();
    void startService(unsigned type);
    void postRestart();
    // The process restart: armed only when not armed, disarmed once the
    // connection comes back.
    void armRestart(int64_t microseconds);
    void disarmRestart();
    void onCloudConnection(int state, int reason);
    void releaseHandle();
    bool isDirect() const { return mDirectTransmit || mDirectReceive; }

    // Guards the service type.
    std::mutex mMutex;
    uint32_t mServiceType = ServiceNone;
    // The service a posted restart starts.
    uint32_t mPendingStartType = ServiceNone;
    std::function<void()> mRestartAction;
    EventHook<OrvikClientCore, void, Clock> mRestartHook;
    EventHook<OrvikClientCore, void, Event> mRestartRequest;
    std::atomic<bool> mRestartArmed{false};

    // The observers and the upload part are called from the library's
    // threads and main; their owners clear them at their end while the
    // library may still report.
    HeldSlot<ConnectionStateObserver> mConnectionStateObserver;
    HeldSlot<PairingDataEventObserver> mPairingDataObserver;
    HeldSlot<AccountInfoEventObserver> mAccountInfoObserver;
    HeldSlot<CloudConfig::CloudConfigObserver> mCloudConfigObserver;
    HeldSlot<UploadPart> mUploadPart;

    ORVIK_cloud_conn_callbacks mCallbacks{};
    OrvikDeviceIdentity mDeviceIdentity;
    // Guards the handle and its user count. It is held only to take the
    // handle or give it back, never while the library runs: the library
    // calls back in on its own threads while holding locks of its own, and
    // a caller inside the library may wait for those, so a callback must
    // never wait here. A release swaps the handle out, waits until no user
    // holds it and frees it outside the lock, so a library thread that is
    // being joined never waits on it either.
    std::mutex mHandleLock;
    std::condition_variable mHandleIdle; // signalled when the last user gives the handle back
    ORVIK_client_context* mHandle = nullptr;
    int mHandleUsers = 0;

    // Guards the texts the library's threads write and others read.
    std::mutex mTextMutex;
    std::string mThreeWords;
    std::string mUrl;
    std::string mStreamKey;
    std::string mDestinationName;
    std::string mShowName;
    std::string mDescription;
    std::string mPresetProfileName;
    std::atomic<uint32_t> mShowClass{ShowNone};

    OrvikEncoderProfileTable mEncoderProfiles;

    std::atomic<ConnectionState> mConnectionState{NoConnection};
    std::string mAccountId;
    std::string mAccountName;
    std::string mDeviceName;
    std::atomic<int32_t> mAccountStatus{255};
    int32_t mEnvironment = Prod;
    int32_t mLibraryLogging = 0;
    std::atomic<bool> mDirectTransmit{false};
    std::atomic<bool> mDirectReceive{false};
    std::string mInterfaceName;
    std::string mIpAddress;

    // Last: its valve thread and library objects go first.
    std::unique_ptr<OrvikZarpPart> mZarpPart;
};
