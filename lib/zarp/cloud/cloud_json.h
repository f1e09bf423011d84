#pragma once

#include <nlohmann/json.hpp>
#include <string>

// JSON as the cloud protocols write it: compact, object keys in ascending
// byte order (nlohmann's default object map), raw UTF-8.
namespace ZarpCloud {

// Text that is not valid UTF-8 is written with replacement characters, so a
// request is never dropped for one bad byte.
std::string compactJson(const nlohmann::json& value);

// Reads a member of an object as the handlers expect it; false when the
// member is missing or of another type.
bool jsonString(const nlohmann::json& object, const char* key, std::string& out);
bool jsonUnsigned(const nlohmann::json& object, const char* key, uint64_t& out);

} // namespace ZarpCloud
