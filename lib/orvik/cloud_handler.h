#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "event/event.h"
#include "event/event_hook.h"
#include "message_router/message_router.h"
#include "orvik/cloud_config.h"
#include "orvik/cloud_handler_gateway.h"
#include "orvik/cloud_messages.h"
#include "orvik/orvik_client.h"
#include "orvik/orvik_gateway.h"

class Dispatcher;

namespace OrvikCloud {

// nubrix's end of the cloud messages on the co-processor's channel. It
// answers the co-processor's requests (connection status, environment,
// direct mode, three words, pairing-data answers, device and account
// information, codec configuration, streaming service, cloud id, talkback
// control) from the gateway and the cloud client, and turns their events
// (connection state, destination, tally, talkback, supported modes, show
// format, pairing-data requests, account change, video format) into
// messages. It keeps no connection of its own.
//
// Threads: co-processor messages, the video-format event and the
// environment function run on the main thread; the observer calls come on
// the cloud client's threads. Router sends are safe from any thread.
class Handler : public OrvikGateway::ConnectionStateObserver,
                public CloudConfig::CloudConfigObserver,
                public OrvikClient::PairingDataEventObserver,
                public OrvikClient::AccountInfoEventObserver,
                public OrvikClient::ZarpTallyObserver,
                public OrvikClient::ZarpSupportedInfoObserver,
                public OrvikClient::ZarpTalkbackSupportedInfoObserver {
public:
    // The last tally sent.
    class TallyState {
    public:
        virtual ~TallyState() = default;
        uint8_t enabled = 0;
        uint8_t red = 0;
        uint8_t green = 0;
    };

    // Registers with the gateway and the router. The video-format event
    // belongs to `dispatcher` (null: the constructing thread's).
    Handler(MessageRouter& router, HandlerGateway& gateway, Dispatcher* dispatcher);
    ~Handler() override;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Called with the new cloud environment (0 prod, 1 qa, 2 dev) when the
    // co-processor selects one; main thread.
    void setEnvironmentFunction(std::function<void(unsigned)> function) { mEnvironmentFunction = std::move(function); }

    // OrvikGateway::ConnectionStateObserver
    void onConnectionStatus(OrvikClient::ConnectionState state) override;

    // OrvikClient::PairingDataEventObserver (keys and data are secrets:
    // only keys and lengths are logged)
    StatusT requestReadPairingData(const std::string& key) override;
    StatusT requestStorePairingData(const std::string& key, const char* data, size_t length) override;
    StatusT requestRemovePairingData(const std::string& key) override;
    StatusT requestDeviceInfo() override;
    // OrvikClient::AccountInfoEventObserver
    void notifyAccountInfo() override;

    // CloudConfig::CloudConfigObserver
    void onDestinationSelect(int type, const char* description, const char* destination, int showClass,
                             const char* showClassName, const char* url, const char* streamKey,
                             const char* selectedQuality, bool c2cProgressiveUpload, int c2cRecordMode,
                             bool c2cSupportsUpTo4k, bool supportsHEVC) override;
    void onNoService() override;
    void onEncoderInformation() override;

    // OrvikClient::ZarpTallyObserver
    void onTally(bool enabled, const char* state) override;
    // The tally as a result: STATUS_NOTHING_TO_DO when it did not change,
    // otherwise the send's.
    StatusT sendTally(bool enabled, const char* state);

    // OrvikClient::ZarpSupportedInfoObserver
    void onSupportedModes(bool transmit, bool monitor) override;
    void onShowVideoFormat(const StreamVideoFormat* format) override;

    // OrvikClient::ZarpTalkbackSupportedInfoObserver
    void onTalkbackSupported(bool supported) override;
    void onTalkBackControlConfigUpdated(unsigned channel, bool isSubscribed, bool micOn, bool listenOn,
                                        uint8_t listenLevel) override;

    // Sends message 210 with the recorded selection; the video-format event
    // runs it.
    void sendVideoFormat();

private:
    // main thread: the co-processor's messages
    StatusT onGenerateCloudId(MessageRouter& router, msg_disk_generate_cloudid& message);
    StatusT onThreeWords(msg_orvik_three_words& message);
    StatusT onEnableConnection(MessageRouter& router, msg_orvik_enable_connection& message);
    StatusT onEnablePairing(MessageRouter& router, msg_orvik_enable_pairing& message);
    StatusT onStreamingService(msg_orvik_streaming_service& message);
    StatusT onStatusQuery(MessageRouter& router, msg_orvik_update_status& message);
    StatusT onPairingDataRead(MMapAligned&& mapping);
    StatusT onPairingDataFetch(MMapAligned&& mapping);
    StatusT onEnvironment(MessageRouter& router, msg_cloud_environment& message);
    StatusT onDeviceInfo(msg_orvik_device_info& message);
    StatusT onAccountInfo(msg_orvik_account_info& message);
    StatusT onCodecConfigRequest(MessageRouter& router, msg_orvik_request_codec_config_table& message);
    StatusT onCodecConfigTable(msg_orvik_get_codec_config_table& message);
    StatusT onTalkbackControl(MessageRouter& router, msg_streaming_talk_back_request_config& message);
    StatusT onDirectMode(MessageRouter& router, msg_orvik_direct_mode& message);

    // The input check of 209 and 211: records the selection in the client;
    // STATUS_NOT_FOUND (logged) for an input the encoder does not take.
    StatusT checkInput(const msg_orvik_request_codec_config_table& request);
    // The pairing-data structure of 200 and 202, when the buffer holds all
    // of it; null (logged) otherwise.
    static msg_orvik_pairingdata* pairingData(MMapAligned& mapping, const char* what);
    StatusT fetchPendingStore(msg_orvik_pairingdata& message);
    StatusT sendKeyRequest(uint16_t id, const std::string& key);
    StatusT send(uint16_t id, const void* words, size_t bytes);
    // The callbacks in the order they are registered.
    std::vector<MessageRouter::Callback*> registrationOrder();

    template <class T>
    using Struct = MessageRouter::StructCallbackFn<T>;
    template <class T>
    using Buffer = MessageRouter::DmabufCallbackReadWrite<T>;

    MessageRouter& mRouter;
    HandlerGateway& mGateway;

    Buffer<msg_orvik_three_words> mThreeWords;
    Struct<msg_orvik_enable_connection> mEnableConnection;
    Struct<msg_orvik_enable_pairing> mEnablePairing;
    Buffer<msg_orvik_streaming_service> mStreamingService;
    Struct<msg_orvik_update_status> mStatusQuery;
    // 200 and 202 see the mapping itself, so a buffer too short for the
    // structure is refused instead of read as zeros.
    MessageRouter::DmabufCallbackMap mPairingDataRead;
    MessageRouter::DmabufCallbackMap mPairingDataFetch;
    Struct<msg_cloud_environment> mEnvironment;
    Buffer<msg_orvik_device_info> mDeviceInfo;
    Buffer<msg_orvik_account_info> mAccountInfo;
    Struct<msg_orvik_request_codec_config_table> mCodecConfigRequest;
    Buffer<msg_orvik_get_codec_config_table> mCodecConfigTable;
    Struct<msg_disk_generate_cloudid> mGenerateCloudId;
    Struct<msg_streaming_talk_back_request_config> mTalkbackControl;
    Struct<msg_orvik_direct_mode> mDirectMode;

    EventHook<Handler, void, Event> mVideoFormatEvent;
    std::function<void(unsigned)> mEnvironmentFunction;
    // Touched only by onTally (one library thread).
    TallyState mTally;

    // Guards mPendingStores: written on the cloud library's thread, read
    // by the 202 fetch on the main thread.
    std::mutex mPendingMutex;
    std::map<std::string, std::string> mPendingStores;
};

} // namespace OrvikCloud
