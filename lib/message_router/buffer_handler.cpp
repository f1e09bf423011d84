/*
 * Pairs each allocation answer with the oldest waiting request, as the answers are matched by
 * order alone.
 */
#include "message_router/buffer_handler.h"

#include <unistd.h>

#include "util/log.h"

BufferHandler::BufferHandler(MessageRouter& router)
    : mRouter(router),
      mCallback(
          kAllocatedId,
          MessageRouter::CallbackFn::Handler([this](MessageRouter&, Fd& descriptor, const uint32_t* words,
                                                    size_t count) { return onAllocated(descriptor, words, count); }))
{
    CHECK_STATUS(mRouter.registerCallback(mCallback));
}

BufferHandler::~BufferHandler()
{
    CHECK_STATUS(mRouter.unregisterCallback(mCallback));
}

StatusT BufferHandler::request(uint64_t size, Receiver receiver)
{
    if (size == 0 || size > 0xFFFFFFFFull)
        return STATUS_INVALID_PARAMETER;
    const uint32_t words[7] = {0, static_cast<uint32_t>(size), 0, 0, 0, 0, 0};
    const StatusT status = mRouter.send(kRequestId, words, 7);
    if (status != STATUS_OK)
        return status;
    // Queued only after a successful send: a receiver without a request would take the next answer
    // and shift all later ones.
    mPending.push_back(std::move(receiver));
    return STATUS_OK;
}

StatusT BufferHandler::onAllocated(Fd& descriptor, const uint32_t* words, size_t count)
{
    if (mPending.empty()) {
        LOG_ERROR << "unxepected allocations";
        return STATUS_INVALID_OPERATION;
    }
    if (count < 4)
        return STATUS_INVALID_PARAMETER;
    // Ownership leaves the caller's Fd only here, after the checks, so a refused message keeps its
    // descriptor and its receiver stays queued.
    Buffer buffer{words[0], words[1], 0, descriptor.release()};
    Receiver receiver = std::move(mPending.front());
    mPending.pop_front();
    if (receiver)
        receiver(buffer);
    // Also reached with an empty receiver, whose buffer is closed at once.
    if (buffer.descriptor >= 0)
        close(buffer.descriptor);
    return STATUS_OK;
}
