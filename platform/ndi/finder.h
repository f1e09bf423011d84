#pragma once

#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "registry.h"

namespace Ndi {

// Watches the registry for the senders of this machine.
class Finder {
public:
    // True when the sources differ from what this finder last saw, else
    // waits up to the timeout for a change.
    bool waitForSources(uint32_t timeoutMs);
    // The sources now; the array lives until the next call or destruction.
    const NDIlib_source_t* currentSources(uint32_t* count);

private:
    std::vector<SourceEntry> mSeen;
    std::vector<SourceEntry> mHandedOut;
    std::vector<NDIlib_source_t> mArray;
};

} // namespace Ndi
