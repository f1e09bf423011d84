#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The streaming destination the cloud selected for the unit, as the cloud
// gateway keeps it and hands it to the co-processor handler.
namespace CloudConfig {

enum CloudDestinationType : int32_t {
    DestinationNone = 0,
    DestinationC2C = 1,
    DestinationRtmp = 2,
    DestinationZarpLive = 3,
    DestinationSrt = 4,
};

// The properties an update may change; any other number is refused.
enum DestinationProperty : uint32_t {
    PropertyDestination = 1,
    PropertyDescription = 2,
    PropertyUrl = 5,
    PropertyStreamKey = 6,
    PropertyExtraValue = 7,
    PropertySelectedQuality = 8,
    PropertyC2cProgressiveUpload = 9,
    PropertySupportsHevc = 10,
};

// One entry of a destination update: a property number and a value of one
// of three kinds. The text is read during the call only.
struct DestinationPropertyUpdate {
    enum class Kind { Text, Integer, Bool };

    static DestinationPropertyUpdate text(uint32_t property, const char* value)
    {
        DestinationPropertyUpdate update{property, Kind::Text};
        update.textValue = value;
        return update;
    }
    static DestinationPropertyUpdate integer(uint32_t property, int32_t value)
    {
        DestinationPropertyUpdate update{property, Kind::Integer};
        update.intValue = value;
        return update;
    }
    static DestinationPropertyUpdate boolean(uint32_t property, bool value)
    {
        DestinationPropertyUpdate update{property, Kind::Bool};
        update.boolValue = value;
        return update;
    }

    uint32_t property = 0;
    Kind kind = Kind::Text;
    const char* textValue = nullptr;
    int32_t intValue = 0;
    bool boolValue = false;
};

// Told of the cloud's destination: a selection, changes to it, its loss and
// new encoder profiles. Calls come on the cloud client's threads.
class CloudConfigObserver {
public:
    virtual ~CloudConfigObserver() = default;

    // The stream key is a secret: never log it.
    virtual void onDestinationSelect(int type, const char* description, const char* destination, int showClass,
                                     const char* showClassName, const char* url, const char* streamKey,
                                     const char* selectedQuality, bool c2cProgressiveUpload, int c2cRecordMode,
                                     bool c2cSupportsUpTo4k, bool supportsHEVC) = 0;
    virtual void onDestinationUpdate(int type, const std::vector<DestinationPropertyUpdate>& updates)
    {
        (void)type;
        (void)updates;
    }
    virtual void onNoService() { }
    virtual void onEncoderInformation() { }
};

} // namespace CloudConfig

// The destination last selected, as the gateway stores it (guarded by the
// gateway's destination mutex).
struct CloudDestination {
    int32_t type = CloudConfig::DestinationNone;
    std::string description;
    std::string destination;
    int32_t showClass = 0;
    std::string showClassName;
    std::string url;
    // Stream key or SRT passphrase: a secret, never logged.
    std::string streamKey;
    int32_t extraValue = 0;
    std::string selectedQuality;
    bool c2cProgressiveUpload = false;
    int32_t c2cRecordMode = 0;
    bool c2cSupportsUpTo4k = false;
    bool supportsHEVC = false;

    bool operator==(const CloudDestination& other) const;
    bool operator!=(const CloudDestination& other) const { return !(*this == other); }
};
