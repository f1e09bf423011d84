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

// This user's registry: $VELTRA_NDI_DIR, else $XDG_RUNTIME_DIR/veltra-ndi,
// else /tmp/veltra-ndi-<uid>.
std::string registryDirectory();

class Announcement {
public:
    // Null when the registry cannot be written (why is logged).
    static std::unique_ptr<Announcement> publish(const SourceEntry& entry);
    ~Announcement();
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

private:
    Announcement(Fd dir, std::string name, Fd lock)
        : mDir(std::move(dir)),
          mName(std::move(name)),
          mLock(std::move(lock))
    { }

    Fd mDir;
    std::string mName;
    Fd mLock;
};

// The live senders, sorted by name.
std::vector<SourceEntry> scanSources();

// The URL of the live sender of that name, or "".
std::string lookUpSource(const std::string& name);

} // namespace Ndi
