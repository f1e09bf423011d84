/*
 * Serves the co-processor's network requests and keeps a cached picture of the Ethernet and Wi-Fi
 * state. Requests that change or scan something are queued by post() on the router thread and
 * carried out one by one by drain() on the handler thread, while the two status reads answer at
 * once from the cache. One timer refreshes the cache and reports when the network comes or goes,
 * and another brings back a wanted Wi-Fi link. Separate mutexes guard the mailbox, the cached
 * status and the Wi-Fi wish; the credentials and the Ethernet settings have no lock, so only the
 * handler side may touch them.
 */
#include "network/handler.h"

#include <cstring>
#include <sstream>

#include "message_router/message_catalogue.h"
#include "network/device.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace Network {

namespace {

// The product is computed as int before it is widened: 80,000,000 fits, but a period above 2147
// seconds would need a 64-bit factor.
constexpr int64_t kRecoveryPeriodMicros = 80 * 1000 * 1000;

// A text field of the co-processor: up to its first NUL or its end.
template <size_t N>
std::string fieldText(const char (&field)[N])
{
    // strnlen stops at N, so a field filled to its last byte without a NUL is still read within
    // its bounds.
    return std::string(field, strnlen(field, N));
}

std::string dottedWord(uint32_t word)
{
    std::ostringstream text;
    text << IPv4::Address::fromWord(word);
    return text.str();
}

} // namespace

// The callbacks capture this and may run as soon as they are registered, so registration waits for
// the constructor body, when the members they use exist.
Handler::Handler(MessageRouter& router, Dispatcher* dispatcher, unsigned char tickSeconds, TargetSettings settings)
    : mRouter(router),
      mTarget(std::move(settings)),
      mTick(this, &Handler::onTick, dispatcher),
      mRecovery(this, &Handler::onWiFiRecovery, dispatcher),
      mNotifyAvailable(CoproCtrl::NETWORK_NOTIFY_AVAILABLE,
                       [this](MessageRouter&, Fd&, msg_network_notify_available& m) {
                           return post({CoproCtrl::NETWORK_NOTIFY_AVAILABLE, m});
                       }),
      mWiFiEnable(CoproCtrl::NETWORK_WIFI_ENABLE,
                  [this](MessageRouter&, Fd&, msg_network_wifi_enable& m) {
                      return post({CoproCtrl::NETWORK_WIFI_ENABLE, m});
                  }),
      mWiFiSelect(CoproCtrl::NETWORK_WIFI_SELECT,
                  [this](MessageRouter&, msg_network_wifi_select& m) {
                      post({CoproCtrl::NETWORK_WIFI_SELECT, m});
                      return STATUS_OK; // the record goes back as received
                  }),
      mWiFiConnect(CoproCtrl::NETWORK_WIFI_CONNECT,
                   [this](MessageRouter&, Fd&, msg_network_wifi_connect& m) {
                       return post({CoproCtrl::NETWORK_WIFI_CONNECT, m});
                   }),
      mWiFiStatusRead(CoproCtrl::NETWORK_WIFI_STATUS,
                      [this](MessageRouter&, MMapAligned&& mapping) { return onWiFiStatusRead(std::move(mapping)); }),
      mAccessPoints(CoproCtrl::NETWORK_ACCESS_POINTS,
                    [this](MessageRouter&, MMapAligned&& mapping) {
                        // The buffer moves into the mailbox with the message, because the list is
                        // written into it only later, on the handler thread. It must therefore
                        // stay owned by the message until onAccessPointList() is done.
                        Message message;
                        message.id = CoproCtrl::NETWORK_ACCESS_POINTS;
                        message.request = std::move(mapping);
                        return post(std::move(message));
                    }),
      mEthConfig(CoproCtrl::NETWORK_ETH_CONFIG,
                 [this](MessageRouter&, Fd&, msg_network_eth_config& m) {
                     return post({CoproCtrl::NETWORK_ETH_CONFIG, m});
                 }),
      mEthStatusRead(CoproCtrl::NETWORK_ETH_STATUS,
                     [this](MessageRouter&, Fd&, msg_network_eth_status& m) { return answerEthStatus(m); }),
      mMailboxEvent(this, &Handler::drain, dispatcher)
{
    for (MessageRouter::Callback* callback : std::initializer_list<MessageRouter::Callback*>{
             &mNotifyAvailable, &mWiFiEnable, &mWiFiSelect, &mWiFiConnect, &mWiFiStatusRead, &mAccessPoints,
             &mEthConfig, &mEthStatusRead})
        CHECK_STATUS(mRouter.registerCallback(*callback));
    mTick.start(static_cast<int64_t>(tickSeconds) * 1000000);
    // The target has room for one observer. The exchange takes the place only if it is free;
    // otherwise the present observer stays and this handler gets no device events.
    DeviceUpdatedEventObserver* none = nullptr;
    if (!mTarget.mDeviceUpdatedEventObserver.compare_exchange_strong(none, this))
        LOG_ERROR << "mDeviceUpdatedEventObserver already taken.";
    mRecovery.start(kRecoveryPeriodMicros);
}

Handler::~Handler()
{
    // The callbacks go first so that no further request is queued behind the final clearing of the
    // mailbox; the timers and the mailbox event are disabled before that clearing as well.
    for (MessageRouter::Callback* callback : std::initializer_list<MessageRouter::Callback*>{
             &mNotifyAvailable, &mWiFiEnable, &mWiFiSelect, &mWiFiConnect, &mWiFiStatusRead, &mAccessPoints,
             &mEthConfig, &mEthStatusRead})
        CHECK_STATUS(mRouter.unregisterCallback(*callback));
    mTarget.mDeviceUpdatedEventObserver = nullptr;
    mRecovery.disable();
    mTick.disable();
    mMailboxEvent.disable();
    std::lock_guard<std::mutex> lock(mMailboxMutex);
    mMailbox.clear(); // a queued access-point list lets its buffer go here
}

// --- router thread ---------------------------------------------------------

StatusT Handler::post(Message message)
{
    {
        std::lock_guard<std::mutex> lock(mMailboxMutex);
        // A message being handled has left the queue but still counts through mInProgress, so it
        // keeps its slot until drain() is done with it. When the mailbox is full the message is
        // dropped and the router gets STATUS_FAILED.
        if (mMailbox.size() + mInProgress >= kMailboxSize)
            return STATUS_FAILED;
        mMailbox.push_back(std::move(message));
    }
    // The lock is released before the wake-up, so drain() doesn't have to wait for it.
    mMailboxEvent.activate();
    return STATUS_OK;
}

StatusT Handler::answerEthStatus(msg_network_eth_status& message)
{
    {
        // Only the copy is made under the lock; sending happens after it, so a slow send can't
        // hold up the status update. The 5 in the reply counts 32-bit words and must match the
        // record.
        std::lock_guard<std::mutex> lock(mStatusMutex);
        message = mEthStatus;
    }
    return mRouter.sendReply(CoproCtrl::NETWORK_ETH_STATUS, reinterpret_cast<const uint32_t*>(&message), 5);
}

StatusT Handler::onWiFiStatusRead(MMapAligned&& mapping)
{
    {
        // Asking for the status counts as wanting Wi-Fi, which lets onWiFiRecovery() bring the
        // link up. An explicit disable takes precedence until Wi-Fi is enabled again.
        std::lock_guard<std::mutex> lock(mWishMutex);
        if (!mWiFiDisabled)
            mWiFiWanted = true;
    }
    WiFiStatusRecord record{};
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        // The field is inverted: 0 means connected and 1 means not connected.
        record.notConnected = mWiFiStatus.connected ? 0 : 1;
        record.signal = static_cast<uint8_t>(mWiFiStatus.signal);
        record.bars = static_cast<uint8_t>(mWiFiStatus.bars);
        // The copy is cut to the size of the field. The record starts zeroed, so a shorter SSID is
        // followed by zeros, while one that fills the field has no terminator.
        memcpy(record.ssid, mWiFiStatus.ssid.data(), std::min(mWiFiStatus.ssid.size(), sizeof record.ssid));
        record.address = mWiFiStatus.address.word();
    }
    // Never writes more than the mapped payload holds; a smaller buffer receives just the
    // beginning of the record.
    memcpy(mapping.payload(), &record, std::min(mapping.payloadLength(), sizeof record));
    return STATUS_OK;
}

// --- handler thread --------------------------------------------------------

void Handler::drain()
{
    // Runs until the mailbox is empty, so one activation is enough for several posted messages.
    // The lock is free while a message is handled, and post() can go on queueing during a long
    // nmcli run.
    for (;;) {
        Message message;
        {
            std::lock_guard<std::mutex> lock(mMailboxMutex);
            if (mMailbox.empty())
                return;
            message = std::move(mMailbox.front());
            mMailbox.pop_front();
            ++mInProgress;
        }
        handleMessage(message);
        // This lock ends with the loop body, before the next turn takes the same mutex again. The
        // message ends there too, which lets go of an access-point buffer.
        std::lock_guard<std::mutex> lock(mMailboxMutex);
        --mInProgress;
    }
}

void Handler::handleMessage(Message& message)
{
    // The id decides which type is read from the request. std::get throws when they don't match,
    // so whoever posts a message must pair the id with its own record type.
    switch (message.id) {
    case CoproCtrl::NETWORK_WIFI_ENABLE:
        onEnableWiFi(std::get<msg_network_wifi_enable>(message.request));
        break;
    case CoproCtrl::NETWORK_WIFI_SELECT:
        onSelectAP(std::get<msg_network_wifi_select>(message.request));
        break;
    case CoproCtrl::NETWORK_WIFI_CONNECT:
        onConnectAP(std::get<msg_network_wifi_connect>(message.request));
        break;
    case CoproCtrl::NETWORK_ACCESS_POINTS:
        onAccessPointList(std::get<MMapAligned>(message.request));
        break;
    case CoproCtrl::NETWORK_ETH_CONFIG:
        onEthConfig(std::get<msg_network_eth_config>(message.request));
        break;
    case CoproCtrl::NETWORK_NOTIFY_AVAILABLE:
        onNotifyAvailable(std::get<msg_network_notify_available>(message.request));
        break;
    default:
        break;
    }
}

void Handler::onEnableWiFi(msg_network_wifi_enable& message)
{
    LOG_INFO << "<Received Msg enableWiFi> Enable: " << message.enable << ", Mode: " << message.mode
             << ", Stored SSID: " << mSsid;
    // The co-processor learns only success or failure, not which status it was. The reply is the
    // request record with its result filled in.
    message.result = enableWiFi(message.enable != 0, static_cast<int>(message.mode)) != STATUS_OK ? 1 : 0;
    LOG_INFO << "enableWiFi result: " << message.result << " (0: OK, otherwise: Failed)";
    mRouter.sendReply(CoproCtrl::NETWORK_WIFI_ENABLE, reinterpret_cast<const uint32_t*>(&message), 4);
}

StatusT Handler::enableWiFi(bool enable, int mode)
{
    auto wish = [this](bool wanted, bool disabled) {
        std::lock_guard<std::mutex> lock(mWishMutex);
        mWiFiWanted = wanted;
        mWiFiDisabled = disabled;
    };
    // The wish is recorded before the device is touched and corrected if that fails. Without a
    // device, wanted is dropped but disabled stays clear for an enable request, so a later status
    // read can raise the wish again. An invalid mode sets disabled, which blocks that.
    wish(enable, !enable);
    auto device = mTarget.getDevice(Target::Device::WIFI);
    if (!device) {
        LOG_ERROR << "Device WiFi not found!";
        wish(false, !enable);
        return STATUS_FAILED;
    }
    StatusT result = STATUS_OK;
    if (enable) {
        result = setWiFiMode(mode);
        if (result != STATUS_OK) {
            wish(false, true);
            device->disconnect();
        } else if (!mSsid.empty()) {
            // The profile carries the SSID as its name. The result is not used: enabling counts as
            // successful even if the stored network can't be joined now, and the cached status
            // shows how it went.
            LOG_INFO << "Try connecting with the existing SSID: " << PeerText(mSsid);
            device->connectionUp(mSsid);
        }
    } else {
        result = device->disconnect();
    }
    // Refreshes the cache before the reply goes out, so that a status read right after it sees the
    // new state.
    updateWiFiStatus();
    return result;
}

StatusT Handler::setWiFiMode(int mode)
{
    if (mode == 0 || mode == 1) {
        mWiFiMode = mode;
        return STATUS_OK;
    }
    // An invalid mode is not merely refused; it also replaces the earlier valid mode with 2.
    mWiFiMode = 2;
    LOG_ERROR << "Invalid mode(" << mode << ")";
    return STATUS_INVALID_PARAMETER;
}

// An empty SSID means that none was given, which is why connectAP() clears the credentials through
// this method.
StatusT Handler::setCredentials(const char* ssid, const char* password)
{
    mSsid = ssid;
    mPassword = password;
    return STATUS_OK;
}

void Handler::onSelectAP(msg_network_wifi_select& message)
{
    // The temporary strings live until the end of this statement, long enough for setCredentials()
    // to copy them.
    setCredentials(fieldText(message.ssid).c_str(), fieldText(message.password).c_str());
    // Values 0 to 2 are kept and higher ones are stored as 3 with result 1. The new SSID and
    // password are in place by then, whatever the security value.
    if (message.security <= 2) {
        mSecurity = message.security;
        message.result = 0;
    } else {
        mSecurity = 3;
        message.result = 1;
        LOG_ERROR << "Invalid security(" << unsigned(message.security) << ")";
    }
    LOG_INFO << "<Received Msg selectAP> SSID: " << PeerText(mSsid) << ", PW: <omitted>, Security: " << mSecurity;
}

void Handler::onConnectAP(msg_network_wifi_connect& message)
{
    LOG_INFO << "<Received Msg connectAP> Connect: " << message.connect;
    // These start at zero and are filled only by a connection that succeeds, so the reply to a
    // failed attempt carries no old readings.
    unsigned signal = 0, bars = 0;
    IPv4::Address address;
    const int outcome = connectAP(message.connect != 0, signal, bars, address);
    LOG_INFO << "connectAP result: " << Target::resultText(outcome) << ", ip(" << address << "), rssi(" << signal
             << "), bar(" << bars << ")";
    message.result = wifiConnectCode(outcome);
    message.signal = signal;
    message.bars = bars;
    message.address = address.word();
    mRouter.sendReply(CoproCtrl::NETWORK_WIFI_CONNECT, reinterpret_cast<const uint32_t*>(&message), 5);
}

// With connect set, joins the selected network; otherwise forgets it. Both need an SSID from an
// earlier selection, or the answer is FAILED_PARAMETERS_NOT_GIVEN.
int Handler::connectAP(bool connect, unsigned& signal, unsigned& bars, IPv4::Address& address)
{
    auto device = mTarget.getDevice(Target::Device::WIFI);
    if (!device) {
        LOG_ERROR << "Device WiFi not found!";
        return Target::FAILED_DEVICE_NOT_FOUND;
    }
    if (mSsid.empty()) {
        LOG_ERROR << "Valid SSID never given";
        return Target::FAILED_PARAMETERS_NOT_GIVEN;
    }
    signal = 0;
    int outcome;
    if (connect) {
        outcome = device->connectAccessPoint(mWiFiMode, mSsid, mPassword, mSecurity);
        if (outcome == Target::SUCCESS) {
            const auto settings = device->getIPv4Settings();
            // Success from the device is not enough: the interface must be in state 100 and on the
            // very SSID that was asked for. Otherwise the outcome turns into FAILED_OTHERS.
            if (settings.state == 100 && settings.ssid == mSsid) {
                signal = settings.signal;
                bars = settings.bars;
                address = settings.address;
            } else {
                outcome = Target::FAILED_OTHERS;
            }
        }
    } else {
        LOG_INFO << "Reset the existing network info.";
        // The credentials are cleared even if the deletion fails, so connecting again takes a new
        // selection. The profile has to be deleted first, because its name is the SSID being
        // cleared.
        const StatusT deleted = device->deleteConnection(mSsid);
        setCredentials("", "");
        outcome = deleted == STATUS_OK ? Target::SUCCESS : Target::FAILED_OTHERS;
    }
    updateWiFiStatus();
    return outcome;
}

void Handler::onAccessPointList(MMapAligned& mapping)
{
    // The list starts zeroed, so a failed scan gives failed = 1 with count 0 and blank entries.
    // The answer is written into the requester's buffer; no reply is sent from here.
    AccessPointList list{};
    list.failed = fillAccessPointList(list.count, list.entries) != STATUS_OK ? 1 : 0;
    memcpy(mapping.payload(), &list, std::min(mapping.payloadLength(), sizeof list));
}

StatusT Handler::fillAccessPointList(uint8_t& count, AccessPointEntry* entries)
{
    count = 0;
    auto device = mTarget.getDevice(Target::Device::WIFI);
    if (!device) {
        LOG_ERROR << "Device WiFi not found!";
        return STATUS_FAILED;
    }
    std::vector<Target::AccessPoint> points;
    const int status = device->scan(12, points);
    if (status != 0)
        return static_cast<StatusT>(status);
    for (const Target::AccessPoint& point : points) {
        // The count check keeps the writes within the 12 entries even if the scan returns more. An
        // SSID above 31 bytes is skipped rather than cut, which leaves out those of 32 bytes, the
        // longest Wi-Fi allows.
        if (point.ssid.size() > 31 || count >= 12)
            continue;
        AccessPointEntry& entry = entries[count++];
        memset(&entry, 0, sizeof entry);
        memcpy(entry.ssid, point.ssid.data(), point.ssid.size());
        entry.security = static_cast<uint8_t>(point.security);
        entry.signal = static_cast<uint8_t>(point.signal);
        entry.bars = static_cast<uint8_t>(point.bars);
    }
    return STATUS_OK;
}

void Handler::onEthConfig(msg_network_eth_config& message)
{
    LOG_INFO << "<Received Msg ethConfig> enable: " << message.enable << ", mode: " << message.mode;
    if (message.mode != 0)
        LOG_INFO << "static-ip: " << dottedWord(message.address) << ", subnet: " << dottedWord(message.netmask)
                 << ", gateway: " << dottedWord(message.gateway);
    // ethConfig() overwrites these copies with the addresses in use once the interface is up, so
    // after an automatic setup the reply shows what was obtained. On failure the requested values
    // go back unchanged.
    unsigned address = message.address, netmask = message.netmask, gateway = message.gateway;
    const int outcome = ethConfig(message.enable != 0, message.mode, address, netmask, gateway);
    message.address = address;
    message.netmask = netmask;
    message.gateway = gateway;
    message.result = ethConfigCode(outcome);
    LOG_INFO << "ethConfig result: " << outcome << " ---> " << message.result << " (0: OK, otherwise: Failed)";
    // The cache is refreshed before the reply, so a status read that follows it doesn't return the
    // state from before the change.
    updateEthStatus();
    mRouter.sendReply(CoproCtrl::NETWORK_ETH_CONFIG, reinterpret_cast<const uint32_t*>(&message), 6);
}

int Handler::ethConfig(bool enable, unsigned mode, unsigned& address, unsigned& netmask, unsigned& gateway)
{
    // The settings are stored before the device is looked up. A configuration that arrives while
    // the device is missing is thus kept, and getEthStatus() applies it when the device is back.
    mEthEnabled = enable;
    if (enable) {
        mEthMode = static_cast<int>(mode);
        mEthAddress = address;
        mEthNetmask = netmask;
        mEthGateway = gateway;
    }
    auto device = mTarget.getDevice(Target::Device::ETHERNET);
    if (!device) {
        LOG_ERROR << "Device Ethernet not found!";
        return Target::FAILED_DEVICE_NOT_FOUND;
    }
    // Turning Ethernet off reports success whatever disconnect() returns, and the stored addresses
    // stay as they were.
    if (!enable) {
        device->disconnect();
        return Target::SUCCESS;
    }
    int method;
    IPv4::Address ip, mask, gw;
    // Mode 0 leaves the addresses at their defaults, as setIPv4Config() uses them only for MANUAL.
    // Modes above 1 are refused here, before the device is changed.
    if (mode == 0) {
        method = Target::Device::AUTO;
    } else if (mode == 1) {
        method = Target::Device::MANUAL;
        ip = IPv4::Address::fromWord(address);
        mask = IPv4::Address::fromWord(netmask);
        gw = IPv4::Address::fromWord(gateway);
    } else {
        LOG_ERROR << "Invalid parameter: mode " << mode;
        return Target::FAILED_INVALID_PARAMETER;
    }
    const int outcome = device->setIPv4Config(method, ip, mask, gw);
    if (outcome != Target::SUCCESS)
        return outcome;
    const auto settings = device->getIPv4Settings();
    if (settings.state == 100) {
        address = settings.address.word();
        netmask = settings.netmask.word();
        gateway = settings.gateway.word();
        return Target::SUCCESS;
    }
    // State 70 also counts as success, though no addresses are available yet; the reply then
    // repeats those of the request, and a later tick caches the real ones.
    return settings.state == 70 ? Target::SUCCESS : Target::FAILED_OTHERS;
}

void Handler::onNotifyAvailable(msg_network_notify_available& message)
{
    LOG_INFO << "<Received Msg notifyAvailable> ";
    uint64_t mac = 0;
    // Byte 0 ends up lowest: the bytes 11 22 33 44 55 66 (hex) become 0x665544332211.
    // onDeviceUpdated() sends a MAC in the same layout, low word first.
    for (int i = 5; i >= 0; --i)
        mac = (mac << 8) | message.mac[i];
    // Only bit 0 of the flags is used. No reply is sent from this method; onDeviceListUpdated()
    // sends the one with this message's id.
    const StatusT status = mTarget.runDeferredEnable(mac, (message.flags & 1) != 0);
    message.result = status != STATUS_OK ? 1 : 0;
}

// These numbers are what the co-processor receives, so a change here must be matched there. They
// don't follow the order of the cases, and outcomes not listed, such as FAILED_OTHERS, become 10.
uint32_t Handler::wifiConnectCode(int outcome)
{
    switch (outcome) {
    case Target::SUCCESS:
        return 0;
    case Target::FAILED_DEVICE_NOT_FOUND:
        return 1;
    case Target::FAILED_PARAMETERS_NOT_GIVEN:
        return 2;
    case Target::FAILED_IN_PROFILE_CREATION:
        return 3;
    case Target::FAILED_INVALID_PARAMETER:
        return 4;
    case Target::FAILED_TIMEOUT:
        return 6;
    case Target::FAILED_SSID_NOT_FOUND:
        return 5;
    default:
        return 10;
    }
}

// A separate numbering from wifiConnectCode(): a timeout is 3 here but 6 there, so the two must
// not be swapped. A refused parameter and a failed profile change share code 1.
uint32_t Handler::ethConfigCode(int outcome)
{
    switch (outcome) {
    case Target::SUCCESS:
        return 0;
    case Target::FAILED_IN_PROFILE_CREATION:
    case Target::FAILED_INVALID_PARAMETER:
        return 1;
    case Target::FAILED_DEVICE_NOT_FOUND:
        return 2;
    case Target::FAILED_TIMEOUT:
        return 3;
    default:
        return 4;
    }
}

// --- status side -----------------------------------------------------------

void Handler::onDeviceListUpdated()
{
    const uint32_t words[4] = {0, 0, 0, 0};
    mRouter.sendReply(CoproCtrl::NETWORK_NOTIFY_AVAILABLE, words, 4);
}

void Handler::onDeviceUpdated(int type, const std::uint64_t& mac)
{
    if (type != Target::Device::ETHERNET && type != Target::Device::WIFI)
        return;
    // The 64-bit MAC is sent as two words, low half first: 0x665544332211 goes out as 0x44332211
    // and then 0x6655.
    const uint32_t words[3] = {static_cast<uint32_t>(type), static_cast<uint32_t>(mac),
                               static_cast<uint32_t>(mac >> 32)};
    mRouter.send(CoproCtrl::NETWORK_NOTICE, words, 3);
}

// Does more than read: it also notices a missing device and puts the stored configuration back
// when the device returns, so a call can run nmcli commands that change the link.
StatusT Handler::getEthStatus(msg_network_eth_status& record)
{
    // Set before anything can fail, because both callers cache the record without looking at the
    // returned status.
    record = {0, 0, 0, 0, 2};
    auto device = mTarget.getDevice(Target::Device::ETHERNET);
    if (!device) {
        if (mEthEnabled && !mCableLost) {
            LOG_INFO << "cable unplugged when ethernet is enabled!";
            mCableLost = true;
        }
        return STATUS_FAILED;
    }
    if (mCableLost) {
        LOG_INFO << "recover eth connection when cable is plugged in!";
        // Cleared before the configuration is applied, so each return of the device leads to one
        // attempt and a failing one isn't repeated on every tick.
        mCableLost = false;
        ethConfig(true, static_cast<unsigned>(mEthMode), mEthAddress, mEthNetmask, mEthGateway);
    }
    const auto settings = device->getIPv4Settings();
    // Folds the interface states into four codes: 100 gives 3, 30 and 70 give 2, 20 gives 1 and
    // the rest 0. onTick() relies on 3 being the only connected one. Addresses are filled in just
    // for that case.
    switch (settings.state) {
    case 30:
    case 70:
        record.status = 2;
        break;
    case 20:
        record.status = 1;
        break;
    case 100:
        record.status = 3;
        record.address = settings.address.word();
        record.netmask = settings.netmask.word();
        record.gateway = settings.gateway.word();
        record.method = static_cast<uint32_t>(settings.method);
        break;
    default:
        record.status = 0;
        break;
    }
    return STATUS_OK;
}

// STATUS_OK means connected, and the callers set the connected flag from it; this method never
// does. Without a device the status is left untouched, so callers pass a fresh one.
StatusT Handler::getWiFiStatus(WiFiStatus& status)
{
    auto device = mTarget.getDevice(Target::Device::WIFI);
    if (!device)
        return STATUS_FAILED;
    const auto settings = device->getIPv4Settings();
    if (settings.state != 100) {
        status.signal = 0;
        status.bars = 0;
        status.ssid.clear();
        status.address = IPv4::Address();
        return STATUS_FAILED;
    }
    status.signal = settings.signal;
    status.bars = settings.bars;
    status.ssid = settings.ssid;
    status.address = settings.address;
    // The MAC may have been unreadable when the device was created. It is tried again while
    // connected, and once it is known the condition no longer holds, so the notice goes out a
    // single time.
    if (device->mac() == 0 && device->readMac() == STATUS_OK) {
        LOG_INFO << "WiFi MAC address set to a valid one. Update and inform R5.";
        onDeviceUpdated(device->type(), device->mac());
    }
    return STATUS_OK;
}

// The slow queries fill a local copy, and the lock covers only the assignment, so a status read on
// the router thread doesn't wait for nmcli.
void Handler::updateWiFiStatus()
{
    WiFiStatus status;
    status.connected = getWiFiStatus(status) == STATUS_OK;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mWiFiStatus = status;
    }
    LOG_INFO << "caching WifiStatus: status(" << (status.connected ? 1 : 0) << "), ssid(" << PeerText(status.ssid)
             << "), rssi(" << status.signal << "), bars(" << status.bars << ")";
}

void Handler::updateEthStatus()
{
    msg_network_eth_status record{};
    getEthStatus(record);
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mEthStatus = record;
    }
    LOG_INFO << "cacheing mEthStatus: status(" << record.status << "), mode(" << record.method << "), ip("
             << dottedWord(record.address) << "), subnet(" << dottedWord(record.netmask) << "), gw("
             << dottedWord(record.gateway) << ")";
}

// Caches both states under one lock, then compares them with the previous tick to report a change.
// Being online means Ethernet status 3 or a connected Wi-Fi.
void Handler::onTick()
{
    msg_network_eth_status eth{};
    getEthStatus(eth);
    WiFiStatus wifi;
    wifi.connected = getWiFiStatus(wifi) == STATUS_OK;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mEthStatus = eth;
        mWiFiStatus = wifi;
    }
    const bool ethBefore = mPreviousEth == 3;
    const bool ethNow = eth.status == 3;
    const bool onlineBefore = ethBefore || mPreviousWiFi;
    const bool onlineNow = ethNow || wifi.connected;
    auto report = [&](const char* what, bool connected) {
        LOG_INFO << " > onTick(). " << what << " Eth " << mPreviousEth << " -> " << eth.status << ", Wifi "
                 << (mPreviousWiFi ? 1 : 0) << " -> " << (wifi.connected ? 1 : 0);
        // The receiver is optional, so it is tested before the call. It runs on this thread with
        // no lock held.
        if (networkState)
            networkState(connected);
    };
    // With Wi-Fi up, Ethernet going from 1 to 3 is reported as a shift, and so is going from 1 to
    // 2, because the second test compares the exact codes. Wi-Fi dropping while Ethernet stays at
    // 3 reports nothing.
    if (!onlineBefore && onlineNow)
        report("network changing from disconnected to connected.", true);
    else if (onlineBefore && !onlineNow)
        report("network changing from connected to disconnected.", false);
    else if (onlineBefore && onlineNow
             && (ethBefore != ethNow || (!ethBefore && !ethNow && mPreviousEth != eth.status)))
        report("network is still connected, but has shifted between wifi and ethernet.", true);
    // Updated last, because report() logs these as the old values.
    mPreviousEth = eth.status;
    mPreviousWiFi = wifi.connected;
}

void Handler::onWiFiRecovery()
{
    auto device = mTarget.getDevice(Target::Device::WIFI);
    if (!device)
        return;
    // The query comes before the wish is read, so a change made during it is still respected.
    const int state = device->getIPv4Settings().state;
    bool wanted;
    {
        std::lock_guard<std::mutex> lock(mWishMutex);
        wanted = mWiFiWanted;
    }
    // Only state 30 starts a recovery; in other states, such as 70 or 100, the interface is left
    // alone. A failed attempt is repeated at the next period as long as Wi-Fi is still wanted.
    if (wanted && state == 30)
        device->upByInterface();
}

} // namespace Network
