/*
 * Pairs each buffer request with the grant that answers it, using a queue of receivers. A request
 * sends its message and queues its receiver; a grant takes the oldest receiver and hands it the
 * buffer with its descriptor. The pairing holds only while grants come in the order of the
 * requests.
 */
#pragma once

// Test support: the co-processor's buffer lending as kormax's side sees it
// (request on 5, buffer on 6, answers matched to requests by order), enough
// to run file copies against the simulator. Only tests include this.
//
//   Files::Testing::BufferGrants grants(router);
//   Files::MessageHandling files(router, grants.requester());

#include <deque>
#include <mutex>

#include "files/message_handling.h"
#include "message_router/message_catalogue.h"

namespace Files::Testing {

class BufferGrants {
public:
    explicit BufferGrants(MessageRouter& router)
        : mRouter(router),
          mGrant(CoproCtrl::BUFFER_GRANT,
                 MessageRouter::CallbackFn::Handler([this](MessageRouter&, Fd& fd, const uint32_t* words,
                                                           size_t count) { return onGrant(fd, words, count); }))
    {
        mRouter.registerCallback(mGrant);
    }
    ~BufferGrants() { mRouter.unregisterCallback(mGrant); }

    // The returned function keeps a pointer to this object and must not be called after it is
    // gone.
    BufferRequest requester()
    {
        return [this](uint64_t size, BufferReceiver receiver) { return request(size, std::move(receiver)); };
    }

    StatusT request(uint64_t size, BufferReceiver receiver)
    {
        if (size == 0 || size > 0xFFFFFFFFu)
            return STATUS_INVALID_PARAMETER;
        const uint32_t words[7] = {0, static_cast<uint32_t>(size), 0, 0, 0, 0, 0};
        // Held across the send, so that the queue keeps the order of sending and a quick grant on
        // another thread cannot find the receiver missing. A failed send queues nothing, and its
        // receiver is never called.
        std::lock_guard<std::mutex> lock(mMutex);
        const StatusT status = mRouter.send(CoproCtrl::BUFFER_REQUEST, words, 7);
        if (status == STATUS_OK)
            mPending.push_back(std::move(receiver));
        return status;
    }

private:
    StatusT onGrant(Fd& fd, const uint32_t* words, size_t count)
    {
        BufferReceiver receiver;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mPending.empty())
                return STATUS_INVALID_OPERATION;
            if (count < 4)
                return STATUS_INVALID_PARAMETER;
            // Taken out under the lock but called after it is released, so a receiver may request
            // another buffer without blocking on mMutex.
            receiver = std::move(mPending.front());
            mPending.pop_front();
        }
        CoproBuffer buffer;
        buffer.id = words[0];
        buffer.length = words[1];
        buffer.descriptor = std::move(fd);
        receiver(buffer);
        return STATUS_OK;
    }

    MessageRouter& mRouter;
    MessageRouter::CallbackFn mGrant;
    std::mutex mMutex; // guards mPending
    std::deque<BufferReceiver> mPending;
};

} // namespace Files::Testing
