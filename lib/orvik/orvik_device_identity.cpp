/*
 * Merges partial reports of the device's identity into stored values and turns model, language and
 * flags into a numeric device type. Both device setters copy their texts first, then take the lock
 * and meet in applyLocked, which keeps whatever was not given and derives the type. A record
 * copies zid, version and type under that same lock, so a connection gets values that belong
 * together.
 */
#include "orvik/orvik_device_identity.h"

#include <cstring>
#include <unordered_map>

#include "util/log.h"
#include "util/printable_text.h"

namespace {

struct ModelTypes {
    uint32_t type;
    uint32_t chineseType;
};

const std::unordered_map<std::string, ModelTypes>& modelMap()
{
    // Built on the first call; C++ makes that initialization thread-safe, which matters because
    // deviceTypeOfModel can be called without the lock.
    static const std::unordered_map<std::string, ModelTypes> map = {
        {"Branteq", {0, 6}},   {"Dovreth", {1, 7}},   {"Fellyx", {2, 8}},    {"Jebbeth", {12, 13}},
        {"Lumbrax", {14, 15}}, {"Mirrath", {16, 17}}, {"Tarvenn", {20, 21}}, {"Rellisk", {18, 19}},
        {"Wessolt", {22, 23}}, {"Debug", {255, 255}}, {"Hovelin", {10, 10}},
    };
    return map;
}

// A text of at most `length` bytes that may end early at a NUL; null: empty.
std::string textOf(const char* text, size_t length)
{
    return text ? std::string(text, strnlen(text, length)) : std::string();
}

} // namespace

OrvikDeviceIdentity::Record::Record(std::string zid, std::string version, uint32_t deviceType)
    : mZid(std::move(zid)),
      mVersion(std::move(version))
{
    mInfo.deviceType = static_cast<int32_t>(deviceType);
    // The pointers come from the members, since the parameters have been moved from by now; the
    // const members keep them valid for the record's life.
    mInfo.identifier = mZid.c_str();
    mInfo.systemName = "VeltraOS";
    mInfo.systemVersion = mVersion.c_str();
    mInfo.orvikVersion = "NA";
}

uint32_t OrvikDeviceIdentity::deviceTypeOfModel(const std::string& model, int language)
{
    auto found = modelMap().find(model);
    // An unknown model gets the numbers of Branteq.
    if (found == modelMap().end())
        return language == 1 ? 6 : 0;
    return language == 1 ? found->second.chineseType : found->second.type;
}

uint32_t OrvikDeviceIdentity::upgradedDeviceType(uint32_t type)
{
    switch (type) {
    case 0:
        return 31;
    case 1:
        return 32;
    case 6:
        return 33;
    case 7:
        return 34;
    default:
        // The unchanged type tells applyLocked that there is no upgrade.
        return type;
    }
}

StatusT OrvikDeviceIdentity::setDeviceInfo(const char* zid, size_t zidLength, const char* model, size_t modelLength,
                                           const char* userName, size_t userNameLength, const char* version,
                                           size_t versionLength, int language, const uint64_t* flags)
{
    const std::string newZid = textOf(zid, zidLength);
    const std::string newModel = textOf(model, modelLength);
    const std::string newUser = textOf(userName, userNameLength);
    const std::string newVersion = textOf(version, versionLength);
    std::lock_guard<std::mutex> lock(mMutex);
    return applyLocked(newZid, newModel, newUser, newVersion, language, flags);
}

StatusT OrvikDeviceIdentity::setDeviceModel(const char* model, size_t length)
{
    const std::string newModel = textOf(model, length);
    std::lock_guard<std::mutex> lock(mMutex);
    const uint64_t flags = mDeviceFlags;
    return applyLocked({}, newModel, {}, {}, mLanguage, &flags);
}

void OrvikDeviceIdentity::setLanguage(int32_t language)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLanguage = language;
}

StatusT OrvikDeviceIdentity::applyLocked(const std::string& zid, const std::string& model, const std::string& userName,
                                         const std::string& version, int language, const uint64_t* flags)
{
    // An empty text means not given, so a stored text can be replaced but not cleared.
    if (!zid.empty())
        mZid = zid;
    if (!model.empty())
        mModel = model;
    if (!userName.empty())
        mUserName = userName;
    if (!version.empty())
        mVersion = version;
    if (language == 0 || language == 1)
        mLanguage = language;
    if (flags)
        mDeviceFlags = *flags;
    // Works from the stored values, so a call without a model still derives the type anew: with
    // Branteq stored, language 1 gives 6, and flag bit 0 turns that into 33.
    uint32_t type = deviceTypeOfModel(mModel, mLanguage);
    if ((mDeviceFlags & 1) && upgradedDeviceType(type) != type) {
        LOG_INFO << "Device type upgraded from " << type;
        type = upgradedDeviceType(type);
    }
    // Stored once, after the upgrade, because deviceType() reads it without the lock and could
    // otherwise see the type in between.
    mDeviceType = type;
    mRecordVersion = mVersion;
    LOG_INFO << "(Device Info) type " << type << ", zid " << PeerText(mZid) << ", fwVer " << PeerText(mVersion);
    return STATUS_OK;
}

OrvikDeviceIdentity::Record OrvikDeviceIdentity::record()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Built in the return statement because a Record cannot be copied or moved; C++17 constructs
    // it directly in the caller's object.
    return Record(mZid, mRecordVersion, mDeviceType.load());
}

std::string OrvikDeviceIdentity::zid()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mZid;
}
