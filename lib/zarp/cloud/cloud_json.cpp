/*
 * Converts JSON for the cloud messages without throwing on invalid UTF-8 or a wrongly typed
 * member; a reader that returns false leaves its output untouched.
 */
#include "zarp/cloud/cloud_json.h"

namespace ZarpCloud {

std::string compactJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool jsonString(const nlohmann::json& object, const char* key, std::string& out)
{
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool jsonUnsigned(const nlohmann::json& object, const char* key, uint64_t& out)
{
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    // The parser stores 5 as unsigned, so it passes, while -5 and 5.0 are refused.
    if (it == object.end() || !it->is_number_unsigned())
        return false;
    out = it->get<uint64_t>();
    return true;
}

} // namespace ZarpCloud
