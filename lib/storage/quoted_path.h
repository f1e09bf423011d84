#pragma once

#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>

namespace Storage {

// A path as log lines show it: in double quotes, with a backslash before
// every double quote or backslash inside.
inline std::string quotedPath(const std::filesystem::path& path)
{
    std::ostringstream out;
    out << std::quoted(path.string());
    return out.str();
}

} // namespace Storage
