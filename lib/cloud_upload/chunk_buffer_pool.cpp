/*
 * Keeps spare byte vectors as a mutex-guarded stack: the last one kept is the first taken.
 */
#include "cloud_upload/chunk_buffer_pool.h"

namespace CloudUpload {

std::vector<uint8_t> ChunkBufferPool::take()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSpare.empty())
        return {};
    std::vector<uint8_t> buffer = std::move(mSpare.back());
    mSpare.pop_back();
    return buffer;
}

void ChunkBufferPool::keep(std::vector<uint8_t>&& buffer, size_t room)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // At room or above, the buffer is not moved from, so its memory stays with the caller's
    // vector.
    if (mSpare.size() < room)
        mSpare.push_back(std::move(buffer));
}

void ChunkBufferPool::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSpare.clear();
}

} // namespace CloudUpload
