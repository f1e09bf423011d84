/*
 * Keeps blocks in one process-wide map under a mutex, keyed by the pointer given out;
 * keepFrameMemory stores them and freeFrameMemory removes them.
 */
#include "frame_memory.h"

#include <mutex>
#include <unordered_map>

namespace Ndi {

namespace {

struct Registry {
    std::mutex mutex; // guards blocks
    std::unordered_map<const void*, MallocBytes> blocks;
};

Registry& registry()
{
    static Registry* instance = new Registry; // outlives every static destructor
    return *instance;
}

} // namespace

void keepFrameMemory(const void* handedOut, MallocBytes block)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.blocks[handedOut] = std::move(block);
}

void freeFrameMemory(const void* handedOut)
{
    if (!handedOut)
        return;
    // Declared outside the locked scope, so the block is destroyed only after the mutex is
    // released.
    MallocBytes block;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.blocks.find(handedOut);
        if (it == r.blocks.end())
            return;
        block = std::move(it->second);
        r.blocks.erase(it);
    }
}

} // namespace Ndi
