#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "zarp/cloud/encoder_profiles.h"

// The service the cloud asks the unit to serve, as handed to the host, and
// the keeper of those records: every record and text stays valid until the
// connection that made it is destroyed.
namespace ZarpCloud {

enum ORVIK_service_type : int32_t {
    kServiceZARP = 0,
    kServiceC2C = 1,
    kServiceRTMP = 2,
    kServiceSRT = 3,
    kServiceNone = 255,
};

struct ORVIK_service_info {
    int32_t serviceType = kServiceNone;
    const char* name = nullptr;
    const char* id = nullptr;
    int32_t showClass = 255;
    const char* showClassName = nullptr;
    const char* destinationUrl = nullptr;
    const char* destinationKey = nullptr;
    const char* destinationLocation = nullptr;
    const char* spareDestination = nullptr;
    const char* description = nullptr;
    int32_t destinationFlag = 255;
    int32_t uploadType = 255;
    int32_t recordingMode = 255;
    InputFormatList* allowedInputFormats = nullptr;
    const char* connectionText = nullptr;
    const char* presetProfileName = nullptr;
    uint8_t canAllowFrameRateConforming = 0;
};

// "ZARP" 0, "C2C" 1, "RTMP" 2, "SRT" 3, anything else 255.
int32_t findServiceTypeEnum(const std::string& type);
// "Live" 0, "Monitor" 1, else 255; "SingleRecording" 0, "DualRecording" 1,
// else 255; "EndOfFileCreation" 0, "ProgressiveUpload" 1, else 255.
int32_t showClassCode(const std::string& text);
int32_t recordingModeCode(const std::string& text);
int32_t uploadTypeCode(const std::string& text);

// The values of one service entry a record is built from.
struct ServiceValues {
    int32_t type = kServiceNone;
    std::string id, name, description;
    std::string url, key, location;
    int32_t showClass = 255;
    std::string showClassName = "none";
    int32_t uploadType = 255;
    int32_t recordingMode = 255;
    InputFormatList* allowed = nullptr;
    std::string presetProfileName;
    uint8_t conforming = 0;
};

class ServiceRecords {
public:
    // A NUL-terminated copy that lives as long as this object.
    const char* keepCString(const std::string& text);
    // Builds and keeps the record of a service (ZARP, RTMP/SRT or C2C by
    // values.type) or, for kServiceNone, the none record.
    const ORVIK_service_info* build(const ServiceValues& values);

private:
    std::mutex mLock; // guards both lists
    std::list<std::string> mTexts;
    std::list<std::unique_ptr<ORVIK_service_info>> mRecords;
};

} // namespace ZarpCloud
