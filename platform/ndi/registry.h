#pragma once

// Discovery: every sender announces itself with one file in a registry
// directory, locked for as long as the sender lives, so that an announcement
// left behind by a program that died is recognised (its lock is gone) and
// removed by the next reader.

#include <memory>
#include <string>
#include <vector>

#include "util/fd.h"

namespace Ndi {

struct SourceEntry {
    std::string name;
    std::string url;
    bool operator==(const SourceEntry& other) const { return name == other.name && url == other.url; }
};

// $VELTRA_NDI_DIR, else /tmp/veltra-ndi.
std::string registryDirectory();

class Announcement {
public:
    // Null when the registry cannot be written.
    static std::unique_ptr<Announcement> publish(const SourceEntry& entry);
    ~Announcement();
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

private:
    Announcement(std::string path, Fd lock) : mPath(std::move(path)), mLock(std::move(lock)) {}

    std::string mPath;
    Fd mLock;
};

// The live senders, sorted by name.
std::vector<SourceEntry> scanSources();

// The URL of the live sender of that name, or "".
std::string lookUpSource(const std::string& name);

} // namespace Ndi
