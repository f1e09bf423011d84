/*
 * Detects changes by rescanning the registry and comparing with the last list seen. waitForSources
 * and currentSources both update that list, so a change picked up by one is not reported again by
 * the other. No lock guards it, so calls on one finder must not overlap.
 */
#include "finder.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Ndi {

namespace {
// The registry is a directory: look at it this often while waiting.
constexpr auto kScanInterval = std::chrono::milliseconds(20);
std::atomic<unsigned> gFinders{0};
} // namespace

Finder::Finder(const char* config)
{
    if (!config)
        return;
    const std::string dir = registryDirectory();
    mkdir(dir.c_str(), 01777);
    const std::string base = dir + "/finder-" + std::to_string(getpid()) + "-" + std::to_string(++gFinders);
    // Written under a temporary name and then renamed, so a reader never finds a half-written
    // .config file.
    const std::string temporary = base + ".tmp";
    FILE* file = fopen(temporary.c_str(), "we");
    if (!file)
        return;
    const bool written = fputs(config, file) >= 0;
    if (fclose(file) == 0 && written && rename(temporary.c_str(), (base + ".config").c_str()) == 0)
        mConfigRecord = base + ".config";
    else
        unlink(temporary.c_str());
}

Finder::~Finder()
{
    if (!mConfigRecord.empty())
        unlink(mConfigRecord.c_str());
}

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
        // Checked after the scan, so a timeout of 0 still looks once; 50 ms sleeps about 20, 20
        // and 10, then scans a last time.
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kScanInterval));
    }
}

const NDIlib_source_t* Finder::currentSources(uint32_t* count)
{
    mSeen = scanSources();
    // The array points into these strings, so a later waitForSources can replace mSeen without
    // invalidating it.
    mHandedOut = mSeen;
    mArray.clear();
    for (const SourceEntry& entry : mHandedOut)
        mArray.push_back(NDIlib_source_t{entry.name.c_str(), entry.url.c_str()});
    if (count)
        *count = static_cast<uint32_t>(mArray.size());
    return mArray.empty() ? nullptr : mArray.data();
}

} // namespace Ndi
