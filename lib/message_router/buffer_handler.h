#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "message_router/message_router.h"

// Asks the co-processor for fresh buffers (message 5) and hands each buffer
// that comes back (message 6) to whoever asked, in the order of the requests.
// Runs on the router's thread; not locked.
class BufferHandler {
public:
    static constexpr uint16_t kRequestId = 5;
    static constexpr uint16_t kAllocatedId = 6;

    struct Buffer {
        uint32_t bufferId;
        uint32_t length;
        uint32_t reserved;
        // Owned; a receiver that keeps it sets it to -1.
        int descriptor;
    };
    using Receiver = std::function<void(Buffer&)>;

    explicit BufferHandler(MessageRouter& router);
    ~BufferHandler();
    BufferHandler(const BufferHandler&) = delete;
    BufferHandler& operator=(const BufferHandler&) = delete;

    // STATUS_INVALID_PARAMETER for a size of 0 or above 32 bits; the send's
    // failure (the receiver is dropped); else the receiver waits for its
    // buffer and STATUS_OK.
    StatusT request(uint64_t size, Receiver receiver);

private:
    StatusT onAllocated(Fd& descriptor, const uint32_t* words, size_t count);

    MessageRouter& mRouter;
    MessageRouter::CallbackFn mCallback;
    std::list<Receiver> mPending;
};
