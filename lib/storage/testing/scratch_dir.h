#pragma once

// Test support: a fresh directory removed with everything in it at the end.
// Only tests include this.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace Testing {

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltra-storage-XXXXXX").string();
        mPath = mkdtemp(pattern.data());
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }

private:
    std::filesystem::path mPath;
};

} // namespace Testing
