#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace CloudUpload {

// The memory of chunks that have been sent, kept for the next disk reads so
// that a read does not map and fault in fresh pages. A buffer keeps its old
// bytes: a read into it overwrites them, and it is never handed on beyond
// the length read.
//
//   ChunkBufferPool pool;
//   std::vector<uint8_t> buffer = pool.take();        // empty when none
//   pool.keep(std::move(sent), room);                  // kept while fewer than room
//   pool.clear();                                      // an idle program keeps none
//
// Any thread. Its mutex is a leaf: it may be taken with any other held.
class ChunkBufferPool {
public:
    std::vector<uint8_t> take();
    // Keeps the buffer when the pool holds fewer than room; else drops it.
    void keep(std::vector<uint8_t>&& buffer, size_t room);
    void clear();

private:
    std::mutex mMutex; // guards mSpare
    std::vector<std::vector<uint8_t>> mSpare;
};

} // namespace CloudUpload
