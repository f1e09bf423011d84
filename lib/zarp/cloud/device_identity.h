#pragma once

#include <cstdint>
#include <string>

#include "zarp/cloud/cloud_delegates.h"

// The unit's identity as the cloud sees it: device-type names, the
// device-information query appended to device and account URLs, and the
// query-value encoding every cloud URL uses.
namespace ZarpCloud {

// The client library's own version.
inline const char* orvikLibraryVersion()
{
    return "1.17.2";
}

// The name of a device-type code, "unknown" for codes without one.
const char* deviceTypeName(int32_t code);
bool isAppDeviceTypeCode(int32_t code);

// A query value percent-encoded (RFC 3986 unreserved characters pass).
// False, with out untouched, when the value holds CR or LF.
bool encodeQueryValue(const std::string& value, std::string& out);

// "&dv=..&sv=..&mv=..&sn=..&di=..", values encoded; empty texts become
// "none". False when a value is refused (CR or LF).
bool buildDeviceInfoQuery(const std::string& typeName, const std::string& systemVersion, const std::string& mvValue,
                          const std::string& systemName, const std::string& identifier, std::string& query);

} // namespace ZarpCloud
