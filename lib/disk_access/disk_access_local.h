#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disk_access/disk_access_interface.h"
#include "util/fd.h"

namespace DiskAccess {

// The disk backend on a directory of the Linux file system. Every request
// is answered inside the call, on the caller's thread. Each file's cloud id
// and uploaded mark live in a "<name>.metadata" text file beside it
// ("key:value" lines), rewritten through a temporary file and a rename so
// that a crash never leaves half a file.
//
// Everything stays beneath the configured clips root: a listing of a
// directory outside it lists nothing, and files are opened relative to the
// root so that no "..", absolute path or symbolic link leads out of it.
// A file's id is derived from its path below the root, so the same file
// keeps its id from one listing, and one run, to the next.
//
//   DiskAccess::Local local("/var/clips");
//   local.requestFileList(false, "/var/clips/day1", &observer);  // answers now
class Local : public Interface {
public:
    explicit Local(std::string clipsRoot);

    StatusT requestReadFileChunk(uint32_t uniqueFileId, uint64_t offset, uint32_t length, Observer* observer) override;
    // targetPath must not be null; a leading "~" stands for $HOME.
    StatusT requestFileList(bool excludeUploaded, const char* targetPath, Observer* observer) override;
    // Both return the real result of the metadata write: STATUS_NOT_FOUND for
    // an id not listed, STATUS_INVALID_PARAMETER for a value of the wrong
    // length, STATUS_FAILED (or the errno) when the file cannot be written.
    StatusT notifyUploaded(uint32_t uniqueFileId) override;
    StatusT setCloudId(uint32_t uniqueFileId, std::string_view cloudIdText) override;

    static constexpr const char* kFixedTime = "2022-07-14T11:37:33.30Z";

private:
    struct Listed {
        std::string directory; // below the clips root; "." for the root
        FileInfo info;
    };

    // The directory (below the root) opened beneath the root; -1 on failure.
    Fd openDirectory(const std::string& directory) const;
    bool lookUp(uint32_t uniqueFileId, Listed& listed);
    StatusT writeKey(uint32_t uniqueFileId, const std::string& key, std::string_view value, size_t length);
    uint32_t idFor(const std::string& relativePath) const;

    const std::string mClipsRoot; // canonical when it exists

    std::mutex mMutex; // guards the tables below; never held across an observer call
    std::string mDirectory; // the directory of the last listing, below the root
    std::map<uint32_t, Listed> mFiles;
    std::vector<uint32_t> mOrder; // ids in the order the directory yielded them
    std::map<std::string, std::string> mMetadataFiles; // file name -> metadata name
};

} // namespace DiskAccess
