/*
 * Keeps a table of lent buffers by key and answers the import and release messages. An import
 * moves the descriptor out of the message into a shared Buffer, which closes it when the last
 * holder lets go; a release only drops the table's own reference. Both replies echo the received
 * words.
 */
#include "message_router/persistent_buffer.h"

#include <unistd.h>

#include "util/log.h"

namespace Buffer {

namespace {

constexpr size_t kWords = sizeof(msg_persistent_buffer_str) / sizeof(uint32_t);

} // namespace

Store::Buffer::~Buffer()
{
    if (descriptor >= 0)
        close(descriptor);
}

MMapAligned Store::Buffer::map(int protection, int flags) const
{
    return MMapAligned(descriptor, static_cast<off_t>(offset), static_cast<size_t>(size), protection, flags);
}

Store::Store(MessageRouter& router, uint16_t importId, uint16_t releaseId)
    : mRouter(router),
      mImport(importId,
              [this](MessageRouter&, Fd& descriptor, msg_persistent_buffer_str& message) {
                  return onImport(descriptor, message);
              }),
      mRelease(releaseId,
               [this](MessageRouter&, Fd&, msg_persistent_buffer_str& message) { return onRelease(message); })
{
    CHECK_STATUS(mRouter.registerCallback(mImport));
    CHECK_STATUS(mRouter.registerCallback(mRelease));
}

Store::~Store()
{
    CHECK_STATUS(mRouter.unregisterCallback(mImport));
    CHECK_STATUS(mRouter.unregisterCallback(mRelease));
}

std::shared_ptr<Store::Buffer> Store::find(uint32_t key) const
{
    auto it = mBuffers.find(key);
    return it == mBuffers.end() ? nullptr : it->second;
}

StatusT Store::onImport(Fd& descriptor, msg_persistent_buffer_str& message)
{
    if (!descriptor.valid()) {
        LOG_ERROR << "Unable to import non-existent fd";
        return STATUS_INVALID_PARAMETER;
    }
    auto buffer = std::make_shared<Buffer>();
    // Widened before the shift, which would otherwise lose the high word: high 1 and low
    // 0x80000000 give 0x180000000.
    buffer->address = (static_cast<uint64_t>(message.addressHigh) << 32) | message.addressLow;
    buffer->descriptor = descriptor.release();
    buffer->offset = message.offset;
    buffer->size = message.size;
    // Importing a key again replaces its buffer; users of the earlier one keep it until they let
    // go.
    mBuffers[message.key] = std::move(buffer);
    return mRouter.sendReply(mImport.id(), reinterpret_cast<const uint32_t*>(&message), kWords);
}

StatusT Store::onRelease(msg_persistent_buffer_str& message)
{
    // An unknown key erases nothing and is still answered like any other.
    mBuffers.erase(message.key);
    return mRouter.sendReply(mRelease.id(), reinterpret_cast<const uint32_t*>(&message), kWords);
}

} // namespace Buffer
