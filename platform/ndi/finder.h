#pragma once

#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "registry.h"

namespace Ndi {

// Watches the registry for the senders of this machine. The configuration
// text it was made with is kept beside the announcements as
// "finder-<pid>-<n>.config" while it lives, so tests can see how a program
// set up its finders.
class Finder {
public:
    explicit Finder(const char* config = nullptr);
    ~Finder();
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;

    // True when the sources differ from what this finder last saw, else
    // waits up to the timeout for a change.
    bool waitForSources(uint32_t timeoutMs);
    // The sources now; the array lives until the next call or destruction.
    const NDIlib_source_t* currentSources(uint32_t* count);

private:
    std::string mConfigRecord;
    std::vector<SourceEntry> mSeen;
    std::vector<SourceEntry> mHandedOut;
    std::vector<NDIlib_source_t> mArray;
};

} // namespace Ndi
