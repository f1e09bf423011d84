#include "finder.h"

#include <chrono>
#include <thread>

namespace Ndi {

namespace {
// The registry is a directory: look at it this often while waiting.
constexpr auto kScanInterval = std::chrono::milliseconds(20);
} // namespace

bool Finder::waitForSources(uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::vector<SourceEntry> now = scanSources();
        if (now != mSeen) {
            mSeen = std::move(now);
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kScanInterval));
    }
}

const NDIlib_source_t* Finder::currentSources(uint32_t* count)
{
    mSeen = scanSources();
    mHandedOut = mSeen;
    mArray.clear();
    for (const SourceEntry& entry : mHandedOut)
        mArray.push_back(NDIlib_source_t{entry.name.c_str(), entry.url.c_str()});
    if (count)
        *count = static_cast<uint32_t>(mArray.size());
    return mArray.empty() ? nullptr : mArray.data();
}

} // namespace Ndi
