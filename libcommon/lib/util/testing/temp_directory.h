#pragma once

// Test support: a fresh directory under /tmp, removed with everything in it
// when the object goes. Only tests include this.
//
//   Testing::TempDirectory directory("recvfiles");
//   std::ofstream(directory.path() + "/a") << "x";

#include <cstdlib>
#include <filesystem>
#include <string>

namespace Testing {

class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            mPath = pattern;
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        if (!mPath.empty())
            std::filesystem::remove_all(mPath, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

} // namespace Testing
