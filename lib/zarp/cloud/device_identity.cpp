/*
 * Turns a device-type code and descriptive texts into pieces of cloud URLs. deviceTypeName
 * supplies a readable name, and buildDeviceInfoQuery passes each text through encodeQueryValue and
 * joins the results. Nothing here keeps state, and a refused value leaves the caller's output
 * string as it was.
 */
#include "zarp/cloud/device_identity.h"

namespace ZarpCloud {

namespace {

// clang-format off
const char* const kTypeNames[] = {
    "Branteq", "Dovreth", "Fellyx", "Harnok", "Glimmet", "GlimmetVELTRA",
    "BranteqChinese", "DovrethChinese", "FellyxChinese", "HarnokChinese",
    "HovelinVELTRA", "Hovelin", "Jebbeth", "JebbethChinese", "Lumbrax",
    "LumbraxChinese", "Mirrath", "MirrathChinese", "Rellisk", "RelliskChinese",
    "Tarvenn", "TarvennChinese", "Wessolt", "WessoltChinese", "Trellam",
    "TrellamVELTRA", "Brevon", "BrevonVELTRA", "Desktop", "Dwennap",
    "DwennapVELTRA", "BranteqUpgraded", "DovrethUpgraded",
    "BranteqChineseUpgraded", "DovrethChineseUpgraded",
};
// clang-format on

} // namespace

const char* deviceTypeName(int32_t code)
{
    if (code == 255)
        return "UniversalDebugDevice";
    // The code is the position in kTypeNames, so 4 gives Glimmet and 34 the last name. Inserting a
    // name in the middle would shift later codes, including those listed in isAppDeviceTypeCode.
    if (code >= 0 && code < static_cast<int32_t>(sizeof kTypeNames / sizeof kTypeNames[0]))
        return kTypeNames[code];
    return "unknown";
}

bool isAppDeviceTypeCode(int32_t code)
{
    switch (code) {
    case 4:
    case 5:
    case 10:
    case 11:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
        return true;
    default:
        return false;
    }
}

bool encodeQueryValue(const std::string& value, std::string& out)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // The unsigned type matters: a negative char shifted right would index before kHex. Bytes are
    // encoded one by one, so a space becomes %20 and a UTF-8 é becomes %C3%A9.
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n')
            return false;
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0f];
        }
    }
    out = std::move(encoded);
    return true;
}

bool buildDeviceInfoQuery(const std::string& typeName, const std::string& systemVersion, const std::string& mvValue,
                          const std::string& systemName, const std::string& identifier, std::string& query)
{
    // The array order is the parameter order. The pointers refer to the caller's strings and are
    // used within this call.
    const std::pair<const char*, const std::string*> fields[] = {
        {"&dv=", &typeName}, {"&sv=", &systemVersion}, {"&mv=", &mvValue}, {"&sn=", &systemName}, {"&di=", &identifier},
    };
    std::string result;
    for (const auto& field : fields) {
        std::string encoded;
        if (!encodeQueryValue(field.second->empty() ? std::string("none") : *field.second, encoded))
            return false;
        result += field.first + encoded;
    }
    query = std::move(result);
    return true;
}

} // namespace ZarpCloud
