/*
 * Turns the cloud's service texts into numeric codes and builds the flat record the host reads.
 * build() copies each text through keepCString() and then stores the finished record, so its
 * pointers lead into lists owned by the same ServiceRecords object.
 */
#include "zarp/cloud/service_info.h"

namespace ZarpCloud {

int32_t findServiceTypeEnum(const std::string& type)
{
    if (type == "ZARP")
        return kServiceZARP;
    if (type == "C2C")
        return kServiceC2C;
    if (type == "RTMP")
        return kServiceRTMP;
    if (type == "SRT")
        return kServiceSRT;
    return kServiceNone;
}

int32_t showClassCode(const std::string& text)
{
    if (text == "Live")
        return 0;
    return text == "Monitor" ? 1 : 255;
}

int32_t recordingModeCode(const std::string& text)
{
    if (text == "SingleRecording")
        return 0;
    return text == "DualRecording" ? 1 : 255;
}

int32_t uploadTypeCode(const std::string& text)
{
    if (text == "EndOfFileCreation")
        return 0;
    return text == "ProgressiveUpload" ? 1 : 255;
}

const char* ServiceRecords::keepCString(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mLock);
    mTexts.push_back(text);
    // A std::list never moves its elements, so this pointer survives later additions; a vector
    // would move short strings when it grows.
    return mTexts.back().c_str();
}

const ORVIK_service_info* ServiceRecords::build(const ServiceValues& v)
{
    auto record = std::make_unique<ORVIK_service_info>();
    ORVIK_service_info& r = *record;
    const bool none = v.type == kServiceNone;
    const bool destination = v.type == kServiceRTMP || v.type == kServiceSRT;
    r.serviceType = none ? kServiceNone : v.type;
    r.name = keepCString(none ? "none" : v.name);
    r.id = keepCString(none ? "none" : v.id);
    r.showClass = v.type == kServiceZARP ? v.showClass : 255;
    r.showClassName = keepCString(v.type == kServiceZARP ? v.showClassName : "none");
    r.destinationUrl = keepCString(destination ? v.url : "none");
    r.destinationKey = keepCString(destination ? v.key : "none");
    r.destinationLocation = keepCString(destination ? v.location : "none");
    r.spareDestination = keepCString("none");
    r.description = keepCString(none ? "no service" : v.description);
    // The condition groups as (destination or C2C) ? 1 : 255, so RTMP, SRT and C2C give 1 while
    // ZARP and none give 255.
    r.destinationFlag = destination || v.type == kServiceC2C ? 1 : 255;
    r.uploadType = v.type == kServiceC2C ? v.uploadType : 255;
    r.recordingMode = none ? 0 : v.recordingMode;
    // Only the pointer is taken, so the caller's list must outlive the use of the record.
    r.allowedInputFormats = none ? nullptr : v.allowed;
    r.connectionText = keepCString("");
    r.presetProfileName = keepCString(none ? "" : v.presetProfileName);
    r.canAllowFrameRateConforming = none ? 0 : v.conforming;
    // Locked only now because keepCString() takes the same non-recursive mutex; locking earlier
    // would deadlock.
    std::lock_guard<std::mutex> lock(mLock);
    mRecords.push_back(std::move(record));
    return mRecords.back().get();
}

} // namespace ZarpCloud
