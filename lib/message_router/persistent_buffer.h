#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "message_router/message_router.h"
#include "util/os/mmap.h"

// The words of the persistent-buffer messages (import and release).
struct msg_persistent_buffer_str {
    uint32_t reserved0;
    uint32_t addressHigh;
    uint32_t addressLow;
    uint32_t reserved3;
    uint32_t offset;
    uint32_t size;
    uint32_t key;
};

namespace Buffer {

// Buffers that the co-processor lends under a 32-bit key (import) until it
// takes them back (release). Users find a buffer by key and map it for one
// operation; a holder keeps the buffer and its descriptor alive even when it
// is released meanwhile. Runs on the router's thread; not locked.
class Store {
public:
    struct Buffer {
        ~Buffer();
        // The payload mapped: size bytes from offset, the mapping starting at
        // the page boundary below the offset. Not valid() when mmap failed.
        MMapAligned map(int protection, int flags) const;

        uint64_t address = 0;
        uint32_t reserved = 0;
        int descriptor = -1;
        uint64_t size = 0;
        uint64_t offset = 0;
    };

    // Registers both ids (a failure is logged; 0 counts as a failure).
    Store(MessageRouter& router, uint16_t importId, uint16_t releaseId);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Empty when no buffer has the key.
    std::shared_ptr<Buffer> find(uint32_t key) const;
    MessageRouter& router() { return mRouter; }

private:
    StatusT onImport(Fd& descriptor, msg_persistent_buffer_str& message);
    StatusT onRelease(msg_persistent_buffer_str& message);

    MessageRouter& mRouter;
    MessageRouter::StructCallbackFn<msg_persistent_buffer_str> mImport;
    MessageRouter::StructCallbackFn<msg_persistent_buffer_str> mRelease;
    std::unordered_map<uint32_t, std::shared_ptr<Buffer>> mBuffers;
};

} // namespace Buffer
