#pragma once

// Test support: writes an executable script (a stand-in for a system
// command) and reads the log it keeps. Only tests include this.

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace Testing {

inline std::string writeScript(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
    return path;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace Testing
