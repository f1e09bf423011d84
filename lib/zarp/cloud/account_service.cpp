// The account connection's account information, service configuration and
// encoder-profile look-up. Messages are handled on the account websocket's
// I/O thread; the requests run on the host's thread.
#include "zarp/cloud/account.h"
#include "zarp/cloud/cloud_json.h"
#include "zarp/cloud/cloud_log.h"

namespace ZarpCloud {

namespace {
// Reads a member that may be left out. An absent key clears out and succeeds, a string is copied,
// and anything else, JSON null included, fails and leaves out as it was. So an entry without "key"
// passes with an empty text, while one with the number 5 there makes the caller drop the whole
// entry.
bool optionalText(const nlohmann::json& object, const char* key, std::string& out)
{
    auto it = object.find(key);
    if (it == object.end()) {
        out.clear();
        return true;
    }
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}
} // namespace

// The result is the text's index in kStates, so "updateRequested" gives 2, and reordering that
// table would change the number the host receives. An unknown text is logged and gives 255, which
// no index here can reach.
uint32_t Account::findFirmwareUpdateStatus(const std::string& text)
{
    static const char* const kStates[] = {"latest", "updateAvailable", "updateRequested", "updateRequired"};
    for (uint32_t i = 0; i < 4; ++i)
        if (text == kStates[i])
            return i;
    cloudLog("unknown findFirmwareUpdateStatus." + text, 4, "Account::findFirmwareUpdateStatus");
    return 255;
}

// Merges the message into the stored account details, then reports the full set. A member that is
// absent or unreadable keeps its earlier value, so a message carrying only "userId" still reports
// the names and status stored before.
void Account::processConnectionContextMsg(const nlohmann::json& message)
{
    if (!alive())
        return;
    const char *userId, *accountName, *deviceName;
    uint32_t status;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        if (message.is_object()) {
            std::string text;
            if (jsonString(message, "firmwareUpdateStatus", text))
                mFirmwareUpdateStatus = findFirmwareUpdateStatus(text);
            auto user = message.find("user");
            if (user != message.end() && jsonString(*user, "accountName", text))
                mAccountName = text;
            if (jsonString(message, "userId", text))
                mUserId = text;
            auto device = message.find("device");
            if (device != message.end() && jsonString(*device, "name", text))
                mDeviceName = text;
        }
        // From here on the new values are stored, but the host is no longer told of them.
        if (mGoingAway)
            return;
        // All four values are taken under one lock so that they belong to the same moment; the
        // callback itself runs after the lock is released.
        userId = mRecords.keepCString(mUserId);
        accountName = mRecords.keepCString(mAccountName);
        deviceName = mRecords.keepCString(mDeviceName);
        status = mFirmwareUpdateStatus;
    }
    if (mCallbacks.returnAccountIDAndNickname && mFacade)
        mCallbacks.returnAccountIDAndNickname(mFacade, userId, accountName, deviceName, static_cast<int32_t>(status));
}

void Account::getDeviceServiceConfig()
{
    if (!alive())
        return;
    cloudLog("", 2, "Account::getDeviceServiceConfig");
    // Copied under the lock so that sendMsg below runs without holding it.
    std::string deviceId;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        deviceId = mDeviceId;
    }
    sendMsg(mSocket.connectionId(),
            compactJson(nlohmann::json{{"action", "get-device-service-config"}, {"deviceID", deviceId}}),
            "getDeviceServiceConfig");
}

void Account::processGetServiceConfigReturn(const nlohmann::json& message)
{
    cloudLog("", 2, "Account::processGetServiceConfigReturn");
    processServiceConfigUpdate(message);
}

void Account::handOut(const ORVIK_service_info* record)
{
    if (mCallbacks.serviceInfoCallback && mFacade)
        mCallbacks.serviceInfoCallback(mFacade, record);
}

// Ends in one of three ways: a malformed or unserved configuration returns without calling the
// host, a "NONE" service hands out a record built from default values, and a complete entry hands
// out a filled one. The profile tables and profile id are only touched once the entry's own
// members have passed.
void Account::processServiceConfigUpdate(const nlohmann::json& message)
{
    if (!alive())
        return;
    const char* tag = "Account::processServiceConfigUpdate";
    auto config = message.find("deviceServiceConfig");
    if (config == message.end() || !config->is_object() || !config->contains("services")) {
        cloudLog("configuration without services dropped", 4, tag);
        return;
    }
    const nlohmann::json& services = (*config)["services"];
    size_t count = EncoderProfileTables::count(services);
    cloudLog("services sz:" + std::to_string(count), 2, tag);
    if (count == 0)
        return;
    auto lut = config->find("profileLUT");
    auto profiles = config->find("encoderProfiles");
    if (lut == config->end() || profiles == config->end()) {
        cloudLog("configuration without profile tables dropped", 4, tag);
        return;
    }
    std::string key;
    // If services is neither an object nor an array, entry stays on services itself and fails the
    // is_object test below, which leads to the default record.
    const nlohmann::json* entry = &services;
    // Only one service is used, however many are listed. A JSON object keeps its keys sorted, so
    // begin() is the smallest key and not the first one written.
    if (services.is_object()) {
        key = services.begin().key();
        entry = &services.begin().value();
    } else if (services.is_array()) {
        entry = &services[0];
    }
    if (key == "NONE" || !entry->is_object() || !entry->contains("id")) {
        cloudLog("", 2, "Account::sendNoneServiceCallBack");
        handOut(mRecords.build(ServiceValues{}));
        return;
    }
    ServiceValues v;
    std::string type;
    // An entry with no "id" at all was answered above with the default record; an id that is
    // present but not a text drops the configuration instead.
    if (!jsonString(*entry, "id", v.id) || !jsonString(*entry, "type", type)) {
        cloudLog("service entry with a malformed id or type dropped", 4, tag);
        return;
    }
    v.type = findServiceTypeEnum(type);
    if (type == "NONE") {
        cloudLog("service.none" + std::to_string(count), 2, tag);
        cloudLog("", 2, "Account::sendNoneServiceCallBack");
        handOut(mRecords.build(ServiceValues{}));
        return;
    }
    if (v.type != kServiceRTMP && v.type != kServiceSRT && v.type != kServiceC2C)
        return; // ZARP is the show connection's; other types are not served
    std::string profileId, recordingMode, uploadType, cameraSettingFormat;
    // Chained with && so that the first bad member ends the reading. The description and name are
    // required; profileId and recordingMode may be absent, but not of another type.
    bool ok = jsonString(*entry, "userReadableServiceDescription", v.description)
        && jsonString(*entry, "userReadableService", v.name) && optionalText(*entry, "profileId", profileId)
        && optionalText(*entry, "recordingMode", recordingMode);
    // A C2C entry needs cameraSettingFormat and no url, while RTMP and SRT need the url and may
    // leave out key, location and cameraSettingFormat.
    if (v.type == kServiceC2C)
        ok = ok && jsonString(*entry, "cameraSettingFormat", cameraSettingFormat)
            && optionalText(*entry, "uploadType", uploadType);
    else
        ok = ok && jsonString(*entry, "url", v.url) && optionalText(*entry, "key", v.key)
            && optionalText(*entry, "location", v.location)
            && optionalText(*entry, "cameraSettingFormat", cameraSettingFormat);
    if (!ok) {
        // The entry may carry a destination secret: only the fact is logged.
        cloudLog("service entry with a missing or malformed member dropped", 4, tag);
        return;
    }
    // The last step that can drop the configuration: on false neither setProfileId nor the
    // callback is reached.
    if (!mProfiles.storeTables(*lut, *profiles, v))
        return;
    mProfiles.setProfileId(profileId);
    v.recordingMode = recordingModeCode(recordingMode);
    // An unknown mode does not stop the hand-out: the record goes to the host with 255 in it.
    if (v.recordingMode == 255)
        cloudLog("unknown recording mode." + recordingMode, 4, "Account::findRecordingModeEnum");
    if (v.type == kServiceC2C) {
        v.uploadType = uploadTypeCode(uploadType);
        if (v.uploadType == 255)
            cloudLog("unknown upload type." + uploadType, 4, "Account::findC2CUploadTypeEnum");
        cloudLog("", 2, "Account::sendC2CServiceCallBack");
    } else {
        cloudLog("", 2, "Account::sendRTMPServiceCallBack");
    }
    handOut(mRecords.build(v));
}

std::string Account::profileId() const
{
    return mProfiles.profileId();
}

void Account::getEncoderProfile(uint32_t frameSize, uint32_t frameRate, uint32_t scan, const std::string& profileId)
{
    if (alive())
        mProfiles.answerPreset(frameSize, frameRate, scan, profileId);
}

} // namespace ZarpCloud
