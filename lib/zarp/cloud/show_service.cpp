// The show connection's service configuration, server list and ZARP start
// decision, show information, connection context and encoder-profile
// look-ups. Everything here but the look-ups and the release hooks runs on
// the show websocket's I/O thread with the show's lock held.
#include <cstdlib>

#include "zarp/cloud/cloud_json.h"
#include "zarp/cloud/cloud_log.h"
#include "zarp/cloud/show.h"

namespace ZarpCloud {

namespace {
const char* yesNo(bool value)
{
    return value ? "true" : "false";
}

// A member that must be a text when present; "fallback" when absent.
bool optionalText(const nlohmann::json& object, const char* key, const std::string& fallback, std::string& out)
{
    auto it = object.find(key);
    if (it == object.end()) {
        out = fallback;
        return true;
    }
    // Present but not a text, JSON null included, counts as malformed and leaves "out" untouched.
    // The callers drop the whole service entry on that.
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

uint32_t unsignedOr(const nlohmann::json& value, uint32_t fallback)
{
    // Must come before the integer test, which is true for unsigned numbers too. So 5000000000 is
    // capped at 4294967295 and -3 falls through to 0. A fraction is cut, 2.9 giving 2; a float out
    // of range or NaN fails the comparison and gives 0. The fallback is only for values that are
    // no number.
    if (value.is_number_unsigned())
        return static_cast<uint32_t>(std::min<uint64_t>(value.get<uint64_t>(), UINT32_MAX));
    if (value.is_number_integer())
        return 0;
    if (value.is_number_float()) {
        double d = value.get<double>();
        return d > 0 && d < 4294967295.0 ? static_cast<uint32_t>(d) : 0;
    }
    return fallback;
}
} // namespace

// ---- service configuration ----

void Show::processGetServiceConfigReturn(const nlohmann::json& message)
{
    // Everything is read into locals first, and the members change only after the last check has
    // passed. A malformed ZARP entry therefore leaves the settings, the profile tables and the
    // running service as they were.
    const char* tag = "Show::processGetServiceConfigReturn";
    cloudLog("", 2, tag);
    auto config = message.find("deviceServiceConfig");
    if (config == message.end() || !config->is_object() || !config->contains("services")) {
        cloudLog("configuration without services dropped", 4, tag);
        return;
    }
    const nlohmann::json& services = (*config)["services"];
    // An empty list ends nothing: no none record goes out, and the chain of requests simply
    // continues with the show information.
    if (EncoderProfileTables::count(services) == 0) {
        cloudLog("No service!", 2, tag);
        getShowInfo();
        return;
    }
    // Both tables must be present whatever the type of the service is, since this check comes
    // before the type is read; empty ones will do.
    auto lut = config->find("profileLUT");
    auto profiles = config->find("encoderProfiles");
    if (lut == config->end() || profiles == config->end()) {
        cloudLog("configuration without profile tables dropped", 4, tag);
        return;
    }
    // Only one service is used: the one with the smallest key in an object, the first in an array.
    // The count above makes sure there is one. Any other kind of value stays as it is and fails
    // the object check below.
    const nlohmann::json* entry = &services;
    if (services.is_object())
        entry = &services.begin().value();
    else if (services.is_array())
        entry = &services[0];
    if (!entry->is_object() || !entry->contains("id")) {
        sendNoneServiceCallBack();
        return;
    }
    ServiceValues v;
    std::string type;
    if (!jsonString(*entry, "id", v.id) || !jsonString(*entry, "type", type)) {
        cloudLog("service entry with a malformed id or type dropped", 4, tag);
        return;
    }
    // Other services belong to the account connection. For the show this means that a ZARP service
    // that was active has ended, but its information is still wanted.
    if (type != "ZARP") {
        sendNoneServiceCallBack();
        getShowInfo();
        return;
    }
    v.type = kServiceZARP;
    std::string showClass, showClassName, statsLevel = "none", cameraSettingFormat, profileId, recordingMode;
    uint32_t interval = 0, latency = 0;
    // The chain stops at the first malformed member and leaves the later texts empty. That does no
    // harm, because the entry is then dropped as a whole.
    bool ok = jsonString(*entry, "userReadableServiceDescription", v.description)
        && jsonString(*entry, "userReadableService", v.name) && optionalText(*entry, "showClass", "none", showClass)
        && optionalText(*entry, "showClassName", "none", showClassName)
        && optionalText(*entry, "cameraSettingFormat", "", cameraSettingFormat)
        && optionalText(*entry, "profileId", "", profileId) && optionalText(*entry, "recordingMode", "", recordingMode);
    auto stats = entry->find("stats");
    if (ok && stats != entry->end()) {
        // Stats of the wrong shape or a level that is no text refuse the entry, while an interval
        // that is no number just counts as 0. The latency below is treated the same way.
        ok = stats->is_object() && optionalText(*stats, "level", "none", statsLevel);
        if (ok && stats->contains("interval"))
            interval = unsignedOr((*stats)["interval"], 0);
    }
    auto zarp = entry->find("zarp");
    if (ok && zarp != entry->end()) {
        ok = zarp->is_object();
        if (ok && zarp->contains("customLatencyMS"))
            latency = unsignedOr((*zarp)["customLatencyMS"], 0);
    }
    if (!ok) {
        cloudLog("ZARP service entry with a malformed member dropped", 4, tag);
        return;
    }
    // The last step that can refuse. It has to stay ahead of the assignments below, or a bad table
    // would leave new settings beside old profiles.
    if (!mProfiles.storeTables(*lut, *profiles, v))
        return;
    // These are kept for later calls: level, interval and latency go out with each ZARP start, the
    // class and its name with the show information.
    mShowClass = showClass;
    mShowClassName = showClassName;
    mStatsLevel = statsLevel;
    mStatsSendingInterval = interval;
    cloudLog("statsLevel: " + mStatsLevel + ", Interval: " + std::to_string(interval), 2,
             "Show::processGetServiceConfigReturn.stats.");
    mZarpLatencyValueMS = latency;
    mProfiles.setProfileId(profileId);
    // An unknown class or recording mode is logged and handed out as 255; it does not stop the
    // service.
    v.showClass = showClassCode(showClass);
    if (v.showClass == 255)
        cloudLog("unknown show class!", 2, "Show::findShowClassEnum");
    v.showClassName = showClassName;
    v.recordingMode = recordingModeCode(recordingMode);
    if (v.recordingMode == 255)
        cloudLog("unknown recording mode!", 2, "Show::findRecordingModeEnum");
    sendZARPServiceCallBack(v);
    // Starts the chain that leads to the ZARP start: the show reply asks for the devices, the
    // devices reply for the servers, and the server list decides. The host has the service record
    // before any of that.
    getShowInfo();
}

void Show::handOut(const ORVIK_service_info* record)
{
    // Without a callback or facade the record is dropped silently, and the callers carry on as if
    // it had been delivered.
    if (mCallbacks.serviceInfoCallback && mFacade)
        mCallbacks.serviceInfoCallback(mFacade, record);
}

void Show::sendZARPServiceCallBack(ServiceValues values)
{
    cloudLog("No FULL_ACCESS", 2, "Show::sendZARPServiceCallBack");
    cloudLog("", 4, "Show::sendZARPServiceCallBack");
    handOut(mRecords.build(values));
    // Remembers that the host holds a ZARP service; sendNoneServiceCallBack hands out its record
    // only while this is set.
    mActiveZarpServiceFlag = true;
}

void Show::sendNoneServiceCallBack()
{
    // The profile id, the current profile name and the streaming flag are cleared even if no
    // record goes out below, so the next full start is not refused.
    mProfiles.setProfileId("");
    mProfiles.tables().clearCurrentProfileName();
    mIsZARPStreamingNow = false;
    // Read and cleared in one step, because a release hook may clear the flag from the host's
    // thread. However often this is called, one active service is ended once.
    bool wasActive = mActiveZarpServiceFlag.exchange(false);
    cloudLog("", 4, "Show::sendNoneServiceCallBack");
    // Only a ZARP service that was active is ended here: the account
    // connection serves every other service, and a none record for those
    // would restart their connection with every configuration.
    if (!wasActive) {
        cloudLog("no active ZARP service: none record not handed out", 2, "Show::sendNoneServiceCallBack");
        return;
    }
    // Default values make the none record, which the host sees as type 255.
    handOut(mRecords.build(ServiceValues{}));
}

void Show::storeShowReturn(const nlohmann::json& message)
{
    // Kept whole, because it is only read when a server list arrives and DeviceAndShowInfo puts
    // the parts together.
    mLastShowReply = message;
    getDeviceInfo();
}

void Show::storeDeviceReturn(const nlohmann::json& message)
{
    // Stored before the servers are requested, so the list that comes back finds the devices to
    // look up the slot in.
    mLastDeviceReply = message;
    findServers();
}

// ---- servers and the ZARP start ----

void Show::processServerReturn(const nlohmann::json& message)
{
    // Picks a usable server, tells the host about the show, then decides between a full start, a
    // settings update and nothing. A new slot, a new server or an earlier release asks for a full
    // start; otherwise a usable server gets an update.
    const char* tag = "Show::processServerReturn";
    auto servers = message.find("servers");
    if (servers == message.end()) {
        cloudLog("server list without servers dropped", 4, tag);
        return;
    }
    cloudLog("Number of servers: " + std::to_string(EncoderProfileTables::count(*servers)), 2, tag);
    // Taken before any callback. A release by the host at any later point in this method changes
    // the count and is noticed when the streaming flag is to be set.
    const uint64_t releaseHooks = releaseHooksSoFar();
    bool found = false;
    int canFire = 0;
    // The loop does not stop at the first match, so with several usable servers the last one
    // decides mServer, the key and canFire.
    for (const auto& item : EncoderProfileTables::entries(*servers)) {
        const nlohmann::json& entry = *item.second;
        std::string state, serverId, ipv4, key;
        if (!jsonString(entry, "state", state) || (state != "operational" && state != "running"))
            continue;
        // Checked before mServer is touched, so it never holds one server's id with another's
        // address.
        if (!jsonString(entry, "serverId", serverId) || !jsonString(entry, "ipv4", ipv4)) {
            cloudLog("usable server without its id or address skipped", 4, tag);
            continue;
        }
        // The key is not required: the result is ignored, and a server without one is still used.
        jsonString(entry, "zarpEncryptionKeyBase64", key);
        mServer.serverId = serverId;
        mServer.ipv4 = ipv4;
        mZarpEncryptionKeyBase64 = key;
        mServer.zarpID = mZarpId;
        canFire = CallReadyToFireZARP(mServer.ipv4, mServer.zarpID);
        mServer.isOperational = true;
        found = true;
    }
    // After the host released its ZARP client, the same server and slot
    // start a new one rather than update the settings of the one gone.
    if (found && mPrivateCanFireZARPAfterRelease.exchange(false))
        canFire = 1;
    // Must come before the decision, since it works out mIsNewDeviceSlot and the frame rate that
    // the start passes on. It must also come after the release flag was used up above: a release
    // made during this callback then keeps its flag for the next list.
    DeviceAndShowInfo(found);
    bool started = false;
    // Comes before the comparison of servers, so a device moved to another slot asks for a full
    // start even if address and id are unchanged.
    if (mIsNewDeviceSlot) {
        cloudLog("YES.SlotChange.canFireZARP.TRUE!", 2, "Show::processServerReturn.isNewDeviceSlot");
        if (!found) {
            cloudLog("can't fire ZARP \u2013 no running server", 2, tag);
            return;
        }
        started = readyToFireZARP(false);
        // Set only after the callback has returned, when it is known whether the host released its
        // client in the meantime.
        markStreamingUnlessReleasedSince(releaseHooks);
    } else if (found && canFire == 1) {
        cloudLog("FIRE_ZARP.isOperational == true && canFireZARP == true --> settingsUpdatOnly = false", 2, tag);
        started = readyToFireZARP(false);
        markStreamingUnlessReleasedSince(releaseHooks);
    } else if (found) {
        cloudLog("isOperational == true && canFireZARP == false --> settingsUpdatOnly = true", 2, tag);
        // An update is passed on even while streaming; only full starts can be refused.
        started = readyToFireZARP(true);
        markStreamingUnlessReleasedSince(releaseHooks);
    } else {
        cloudLog("can't fire ZARP \u2013 no running server", 2, tag);
    }
    // The server counts as the current one only once a start was made with
    // it: a refused start is made again by the next identical list.
    if (started) {
        mCurrentIPv4 = mServer.ipv4;
        mCurrentZarpID = mServer.zarpID;
    }
}

uint64_t Show::releaseHooksSoFar()
{
    // A lock of its own, never held during a callback, so the host can call the release hooks
    // while the show's lock is taken.
    std::lock_guard<std::mutex> lock(mReleaseHookLock);
    return mReleaseHooks;
}

void Show::markStreamingUnlessReleasedSince(uint64_t releaseHooks)
{
    // The comparison and the setting form one step under the lock. If the count was 5 when the
    // list arrived and has moved on since, the flag stays as the hooks left it and the next list
    // can start the new client.
    std::lock_guard<std::mutex> lock(mReleaseHookLock);
    if (mReleaseHooks == releaseHooks)
        mIsZARPStreamingNow = true;
    else
        cloudLog("the host released its client meanwhile: the next list starts the new one", 2,
                 "Show::processServerReturn");
}

int Show::CallReadyToFireZARP(const std::string& address, int32_t id)
{
    if (!alive())
        return 0;
    std::string line = "currentIPv4: " + mCurrentIPv4 + " , currentZarpID: " + std::to_string(mCurrentZarpID)
        + " , new_ip: " + address + " , new_zarpID: " + std::to_string(id);
    if (mCurrentIPv4 == address && mCurrentZarpID == id) {
        cloudLog(line, 2, "Show::CallReadyToFireZARP=NOPE");
        return 0;
    }
    cloudLog(line + " YES...!", 2, "Show::CallReadyToFireZARP");
    return 1;
}

bool Show::readyToFireZARP(bool settingsUpdateOnly)
{
    // A full start while streaming is the only case refused, because the host would then run two
    // clients. The result tells the caller whether the server may become the current one.
    if (!mIsZARPStreamingNow || settingsUpdateOnly) {
        cloudLog("this->server.ipv4: " + mServer.ipv4 + " , this->server.zarpID: " + std::to_string(mServer.zarpID)
                     + " , this->statsLevel: " + mStatsLevel + " , this->statsSendingInterval: "
                     + std::to_string(mStatsSendingInterval) + ", this->zarpLatencyValueMS: "
                     + std::to_string(mZarpLatencyValueMS) + ", this->showFrameRate: " + std::to_string(mShowFrameRate),
                 2, "Show::readyToFireZARP");
        callStart(settingsUpdateOnly, false);
        return true;
    }
    cloudLog("\U0001FAE3\U0001FAE3\U0001FAE3isZARPStreamingNow.TRUE.can not run another zarp." + mStatsLevel
                 + " , this->statsSendingInterval: " + std::to_string(mStatsSendingInterval),
             1, "Show::readyToFireZARP");
    return false;
}

void Show::callStart(bool settingsUpdateOnly, bool triggerDidStart)
{
    if (!mCallbacks.readyToFireZARP || !mFacade)
        return;
    // Local copies keep the texts steady if the host calls back into the show and changes the
    // members. The pointers are valid only during the call, so the host must copy what it wants to
    // keep.
    std::string ipv4 = mServer.ipv4, key = mZarpEncryptionKeyBase64, level = mStatsLevel;
    mCallbacks.readyToFireZARP(mFacade, ipv4.c_str(), mServer.zarpID, key.c_str(), level.c_str(),
                               static_cast<int32_t>(mStatsSendingInterval), static_cast<int32_t>(mZarpLatencyValueMS),
                               settingsUpdateOnly ? 1 : 0, static_cast<int32_t>(mShowFrameRate),
                               mIsReceivingEnabled.load(), triggerDidStart ? 1 : 0);
}

void Show::triggerDidStartCallbackServerRunning(bool triggerDidStart)
{
    cloudLog("", 2, "Show::triggerDidStartCallbackServerRunning");
    // Goes around the streaming check in readyToFireZARP, so the host gets update=0 with trigger=1
    // even while a client runs. Neither the streaming flag nor the current address changes.
    callStart(false, triggerDidStart);
}

void Show::processServerStateUpdate(const nlohmann::json& message)
{
    const char* tag = "Show::processServerStateUpdate";
    std::string serverId, state;
    if (!jsonString(message, "serverId", serverId) || !jsonString(message, "state", state)) {
        cloudLog("server state update without its server or state dropped", 4, tag);
        return;
    }
    // The id is taken over for every state, unknown ones included, but only once both members have
    // been read.
    mServer.serverId = serverId;
    cloudLog(state, 4, tag);
    if (state == "operational") {
        cloudLog("server.update.operational", 4, tag);
        // The new configuration leads through show, devices and servers back to a server list,
        // which makes the actual start. While streaming there is nothing to start, so nothing is
        // asked.
        if (!mIsZARPStreamingNow) {
            cloudLog("server.update.operational.trigger.process", 2, tag);
            getDeviceServiceConfig();
        }
    } else if (state == "stopping") {
        // The current server is forgotten first, then the service is ended, which also clears the
        // streaming flag, and only then is a configuration requested. Both clearings are needed
        // for the next list to start the same server in full.
        resetLiveServerInfo();
        cloudLog("server.stopping.sendNoneServiceCallBack", 4, tag);
        sendNoneServiceCallBack();
        getDeviceServiceConfig();
    } else if (state == "running") {
        cloudLog("server.update.running.trigger.didStart", 2, tag);
        triggerDidStartCallbackServerRunning(true);
    } else {
        cloudLog("--server.update. " + state, 2, tag);
    }
}

void Show::resetLiveServerInfo()
{
    cloudLog("", 2, "Show::resetLiveServerInfo");
    // With no current address, CallReadyToFireZARP sees any real one as new, even the address just
    // stopped. The server's id is kept.
    mCurrentZarpID = 0;
    mCurrentIPv4.clear();
    mServer.ipv4.clear();
    mServer.isOperational = false;
    mServer.zarpID = 0;
}

// ---- show information ----

void Show::checkNewDeviceSlot(const std::string& slot)
{
    // Worked out anew each time the device is found, so a move from A to B counts as new for one
    // list, and the next list with B sets the flag back.
    if (slot != mDeviceSlotLabel) {
        cloudLog("NEW device slot. OldDeviceSlotLabel: " + mDeviceSlotLabel + " , NewDeviceSlotLabel: " + slot, 2,
                 "Show::checkNewDeviceSlot");
        mIsNewDeviceSlot = true;
        mDeviceSlotLabel = slot;
    } else {
        cloudLog("Same device slot. deviceSlotLabel: " + slot, 2, "Show::checkNewDeviceSlot");
        mIsNewDeviceSlot = false;
    }
}

void Show::DeviceAndShowInfo(bool serverAvailable)
{
    if (!alive())
        return;
    const char* tag = "Show::DeviceAndShowInfo";
    std::string deviceName, slot;
    // Without a devices array the name and slot stay empty and the slot check is skipped, so the
    // last known slot remains.
    auto devices = mLastDeviceReply.is_object() ? mLastDeviceReply.find("devices") : mLastDeviceReply.end();
    if (mLastDeviceReply.is_object() && devices != mLastDeviceReply.end() && devices->is_array()) {
        for (const auto& device : *devices) {
            std::string id;
            // The first entry with this device's id wins; later ones with the same id are not
            // looked at.
            if (!jsonString(device, "deviceId", id) || id != mDeviceId)
                continue;
            jsonString(device, "name", deviceName);
            jsonString(device, "slot", slot);
            checkNewDeviceSlot(slot);
            cloudLog("deviceName: " + deviceName + ", deviceSlotLabel:" + slot, 2, tag);
            break;
        }
    } else {
        cloudLog("no devices in the last devices reply", 4, tag);
    }

    std::string title, outputFormatId;
    // A copy that has to live through the loop below, because the entries point into it.
    nlohmann::json outputFormats;
    const nlohmann::json* show = nullptr;
    if (mLastShowReply.is_object() && mLastShowReply.contains("show") && mLastShowReply["show"].is_object())
        show = &mLastShowReply["show"];
    if (show) {
        jsonString(*show, "title", title);
        jsonString(*show, "showId", mShowId);
        cloudLog("showId: " + mShowId, 2, "ShowInfo");
        jsonString(*show, "avpsOutputFormatId", outputFormatId);
        cloudLog("avpsOutputFormatId: " + outputFormatId, 2, "ShowInfo");
        auto package = show->find("showPackageDescription");
        if (package != show->end() && package->is_object() && package->contains("avpsOutputFormats"))
            outputFormats = (*package)["avpsOutputFormats"];
    } else {
        cloudLog("no show in the last show reply", 4, tag);
    }

    auto info = std::make_unique<ShowInfoClass>();
    ShowVideoFormat* outputVideo = nullptr;
    ShowAudioFormat* outputAudio = nullptr;
    ORVIK_input_format* outputFormat = nullptr;
    for (const auto& member : EncoderProfileTables::entries(outputFormats)) {
        if (member.first != outputFormatId)
            continue;
        const nlohmann::json& format = *member.second;
        ShowVideoFormat video{};
        ShowAudioFormat audio{};
        // The show information still goes out after this, with null output formats and no input
        // formats.
        if (!readShowFormat(format, video, audio)) {
            cloudLog("output format " + outputFormatId + " is malformed", 4, tag);
            break;
        }
        // These records stay with the show, and the host receives plain pointers to them. Each is
        // allocated on its own, so the vector can grow without moving those handed out earlier.
        mVideoFormats.push_back(std::make_unique<ShowVideoFormat>(video));
        mAudioFormats.push_back(std::make_unique<ShowAudioFormat>(audio));
        mOutputFormats.push_back(
            std::make_unique<ORVIK_input_format>(ORVIK_input_format{video.frameSize, video.frameRate, video.scan}));
        outputVideo = mVideoFormats.back().get();
        outputAudio = mAudioFormats.back().get();
        outputFormat = mOutputFormats.back().get();
        auto allowable = format.find("allowableInputFormats");
        if (allowable != format.end() && allowable->is_array()) {
            for (const auto& input : *allowable) {
                ShowVideoFormat inVideo{};
                ShowAudioFormat inAudio{};
                if (!readShowFormat(input, inVideo, inAudio)) {
                    cloudLog("malformed allowable input format skipped", 4, tag);
                    continue;
                }
                // Unlike the output formats, these are not kept in the show: they belong to the
                // information record and travel with it.
                auto* entry = static_cast<ShowInputFormat*>(std::malloc(sizeof(ShowInputFormat)));
                auto* v = static_cast<ShowVideoFormat*>(std::malloc(sizeof(ShowVideoFormat)));
                auto* a = static_cast<ShowAudioFormat*>(std::malloc(sizeof(ShowAudioFormat)));
                // std::free accepts null, so all three can be freed whichever allocation failed.
                // Only this input format is lost.
                if (!entry || !v || !a) {
                    std::free(entry);
                    std::free(v);
                    std::free(a);
                    continue;
                }
                *v = inVideo;
                *a = inAudio;
                *entry = ShowInputFormat{v, a, 0};
                info->avpsInputFormats.push_back(entry);
            }
        }
        break;
    }
    info->showName = title;
    info->deviceName = deviceName;
    info->deviceSlotLabel = slot;
    info->serverAvailable = serverAvailable ? 1 : 0;
    info->outputVideoFormat = outputVideo;
    info->outputAudioFormat = outputAudio;
    info->outputFormat = outputFormat;
    info->isTallyEnabled = mIsTally;
    info->isTalkbackEnabled = mIsTalkbackEnabled;
    info->showClassName = mShowClassName;
    info->showClass = static_cast<uint32_t>(showClassCode(mShowClass));
    if (info->showClass == 255)
        cloudLog("unknown show class!", 2, "Show::findShowClassEnum");
    info->deviceOperationMode = mIsReceivingEnabled;
    // Without an output format the last frame rate stays.
    if (outputVideo)
        mShowFrameRate = outputVideo->frameRate;
    // Ownership passes with release(): the callback has to call releaseShowInfo, and without a
    // callback it is done here. The frame rate is stored before this, in time for the start that
    // may follow.
    if (mCallbacks.zarpShowInfoCallback && mFacade) {
        cloudLog("", 2, "Show::zarpShowInfoCallback");
        mCallbacks.zarpShowInfoCallback(mFacade, info.release());
    } else {
        releaseShowInfo(info.release());
    }
}

// ---- connection context ----

void Show::processConnectionContextMessage(const nlohmann::json& message)
{
    const char* tag = "Show::processConnectionContextMessage";
    std::string text;
    // The capabilities must be a text that holds JSON itself. If it is missing or can't be parsed,
    // the method returns with the old flags in place and without requesting a configuration.
    if (!jsonString(message, "capabilities", text)) {
        cloudLog("exception.A", 2, tag);
        return;
    }
    // The last argument turns exceptions off, so bad text gives a discarded value to test instead.
    nlohmann::json capabilities = nlohmann::json::parse(text, nullptr, false);
    if (capabilities.is_discarded()) {
        cloudLog("exception.B", 2, tag);
        return;
    }
    // Follows the keys one by one and gives 0 as soon as one is missing. Only a real boolean
    // counts: {"enabled":1} is refused like a missing member.
    auto flag = [&](std::initializer_list<const char*> path, const char* failure) -> uint8_t {
        const nlohmann::json* at = &capabilities;
        for (const char* key : path) {
            if (!at->is_object() || !at->contains(key)) {
                cloudLog(failure, 2, tag);
                return 0;
            }
            at = &(*at)[key];
        }
        if (!at->is_boolean()) {
            cloudLog(failure, 2, tag);
            return 0;
        }
        return at->get<bool>() ? 1 : 0;
    };
    // Each flag is worked out on its own, so a malformed one becomes 0 without touching the
    // others. None keeps its old value once the text could be parsed.
    mIsTally = flag({"tally", "enabled"}, "tally.exception.invaild");
    mIsTalkbackEnabled = flag({"talkback", "talkbackConfig", "enabled"}, "talkback.exception.invaild");
    mIsReceivingEnabled = flag({"receiving", "enabled"}, "isReceivingEnabled. this doesn't work exception");
    cloudLog(std::string("isTally:") + yesNo(mIsTally) + ", isTalkbackEnabled:" + yesNo(mIsTalkbackEnabled)
                 + ", isReceivingEnabled:" + yesNo(mIsReceivingEnabled),
             2, tag);
    // Requested after the flags are set, because the start that may follow passes on whether
    // receiving is enabled.
    getDeviceServiceConfig();
}

// ---- encoder-profile look-ups (host thread) ----

std::string Show::profileId() const
{
    return mProfiles.profileId();
}

void Show::getEncoderProfile(uint32_t frameSize, uint32_t frameRate, uint32_t scan, const std::string& profileId)
{
    // Once the show is no longer alive the host gets no answer at all, not even a "not found".
    if (alive())
        mProfiles.answerPreset(frameSize, frameRate, scan, profileId);
}

void Show::getPreferredEncoderProfileAndInputFormats(const ORVIK_input_format* format, const std::string& profileId)
{
    if (!alive())
        return;
    const std::string tag = "Show::getPreferredEncoderProfileAndInputFormats";
    const ORVIK_preferred_encoder_profile_info* answer = nullptr;
    if (format) {
        // The format becomes a name, the name a number and the number a profile: {2, 3, 0} with
        // "P1" in the test's tables gives "1080p29.97", then "7". An empty number means the name
        // or the profile id is not listed, and the last step is skipped.
        std::string name = inputFormatName(format->frameSize, format->frameRate, format->scan);
        cloudLog("inputFormatStr:" + name + ", encProfileName:" + profileId, 2, tag);
        std::string number = mProfiles.tables().profileNumber(profileId, name, tag, true);
        const ORVIK_encoder_profile_info* found = number.empty() ? nullptr : mProfiles.tables().profile(number);
        if (found) {
            // This runs on the host's thread, so the list of records needs the show's lock. It is
            // held only while the record is added, not during the callback.
            std::lock_guard<std::recursive_mutex> lock(mLock);
            // The record refers to the caller's format and the stored profile without copying
            // either. It stays in mPreferredRecords after the callback, at an address that later
            // additions do not move.
            mPreferredRecords.push_back(std::make_unique<ORVIK_preferred_encoder_profile_info>(
                ORVIK_preferred_encoder_profile_info{format, found}));
            answer = mPreferredRecords.back().get();
            cloudLog("encProfileNo:" + number, 2, tag);
        } else {
            cloudLog("Not found! encProfileNo:" + number, 2, tag);
        }
    } else {
        cloudLog("no input format given", 2, tag);
    }
    // Every question to a live show is answered, a missing format or profile with null and 0.
    if (mCallbacks.zarpPreferredEncoderSettingsCallback && mFacade)
        mCallbacks.zarpPreferredEncoderSettingsCallback(mFacade, answer, answer ? 1 : 0);
}

} // namespace ZarpCloud
