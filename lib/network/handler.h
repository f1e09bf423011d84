#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include "event/event.h"
#include "event/event_hook.h"
#include "message_router/message_router.h"
#include "network/messages.h"
#include "network/target.h"
#include "util/os/mmap.h"

class Dispatcher;

namespace Network {

// kormax's end of the co-processor's network control. Status reads (171,
// 174) are answered at once from caches on the router's thread; every other
// request is queued (at most 20 waiting or in progress) and carried out on
// the handler's own thread, where a tick refreshes the caches and reports
// network changes through the network-state function.
//
//   Network::Handler network(router, &networkThread.dispatcher(), 1);
//   network.networkState = [&](bool connected) { ... };   // before the first tick
class Handler : public Target::DeviceUpdatedEventObserver {
public:
    static constexpr size_t kMailboxSize = 20;

    struct Message {
        uint16_t id = 0;
        std::variant<msg_network_wifi_enable, msg_network_wifi_select, msg_network_wifi_connect, MMapAligned,
                     msg_network_eth_config, msg_network_notify_available>
            request;
    };

    Handler(MessageRouter& router, Dispatcher* dispatcher, unsigned char tickSeconds,
            TargetSettings settings = TargetSettings());
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Called on the handler's thread with true when the device comes on
    // line or moves between Wi-Fi and Ethernet, false when it goes off line.
    std::function<void(bool)> networkState;

    // Router thread: a Wi-Fi status read (171) answered from the cache into
    // the co-processor's buffer.
    StatusT onWiFiStatusRead(MMapAligned&& mapping);

    // The target's reports after a discovery (monitor thread).
    void onDeviceListUpdated() override;
    void onDeviceUpdated(int type, const std::uint64_t& mac) override;

    // Handler thread.
    void handleMessage(Message& message);
    StatusT enableWiFi(bool enable, int mode);
    StatusT setWiFiMode(int mode);
    StatusT setCredentials(const char* ssid, const char* password);
    int connectAP(bool connect, unsigned& signal, unsigned& bars, IPv4::Address& address);
    StatusT fillAccessPointList(uint8_t& count, AccessPointEntry* entries);
    int ethConfig(bool enable, unsigned mode, unsigned& address, unsigned& netmask, unsigned& gateway);
    StatusT getEthStatus(msg_network_eth_status& record);
    struct WiFiStatus {
        bool connected = false;
        unsigned signal = 0;
        unsigned bars = 0;
        std::string ssid;
        IPv4::Address address;
    };
    StatusT getWiFiStatus(WiFiStatus& status);
    void updateWiFiStatus();
    void updateEthStatus();
    void onTick();
    void onWiFiRecovery();

    // The codes the co-processor gets for the outcomes.
    static uint32_t wifiConnectCode(int outcome);
    static uint32_t ethConfigCode(int outcome);

    Target& target() { return mTarget; }

private:
    // Router thread: queues a request; STATUS_FAILED when the mailbox is full.
    StatusT post(Message message);
    void drain();
    StatusT answerEthStatus(msg_network_eth_status& message);

    void onEnableWiFi(msg_network_wifi_enable& message);
    void onSelectAP(msg_network_wifi_select& message);
    void onConnectAP(msg_network_wifi_connect& message);
    void onAccessPointList(MMapAligned& mapping);
    void onEthConfig(msg_network_eth_config& message);
    void onNotifyAvailable(msg_network_notify_available& message);

    // The selected network.
    std::string mSsid;
    std::string mPassword;
    int mSecurity = 3;
    int mWiFiMode = 0;
    MessageRouter& mRouter;
    Target mTarget;
    EventHook<Handler, void, Clock> mTick;

    std::mutex mStatusMutex; // guards mEthStatus and mWiFiStatus
    msg_network_eth_status mEthStatus{};
    WiFiStatus mWiFiStatus;

    // Handler thread only.
    int mEthMode = 0;
    unsigned mEthAddress = 0;
    unsigned mEthNetmask = 0;
    unsigned mEthGateway = 0;
    bool mEthEnabled = false;
    bool mCableLost = false;
    uint32_t mPreviousEth = 0;
    bool mPreviousWiFi = false;

    EventHook<Handler, void, Clock> mRecovery;
    std::mutex mWishMutex; // guards the two below
    bool mWiFiWanted = false;
    // Set by a request that disables Wi-Fi (or asks for an invalid mode): a
    // status read does not make Wi-Fi wanted again, only an enable does.
    bool mWiFiDisabled = false;

    MessageRouter::StructCallbackFn<msg_network_notify_available> mNotifyAvailable;
    MessageRouter::StructCallbackFn<msg_network_wifi_enable> mWiFiEnable;
    MessageRouter::DmabufCallbackReadWrite<msg_network_wifi_select> mWiFiSelect;
    MessageRouter::StructCallbackFn<msg_network_wifi_connect> mWiFiConnect;
    MessageRouter::DmabufCallbackMap mWiFiStatusRead;
    MessageRouter::DmabufCallbackMap mAccessPoints;
    MessageRouter::StructCallbackFn<msg_network_eth_config> mEthConfig;
    MessageRouter::StructCallbackFn<msg_network_eth_status> mEthStatusRead;

    std::mutex mMailboxMutex; // guards mMailbox and mInProgress
    std::deque<Message> mMailbox;
    size_t mInProgress = 0;
    EventHook<Handler, void, Event> mMailboxEvent;
};

} // namespace Network
