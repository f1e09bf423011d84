#include "message_router/message_router.h"

#include <sys/stat.h>
#include <unistd.h>

#include "util/log.h"

// A regular file (the memfd stand-ins) reports its size in its status, a DMA
// buffer through a seek to its end.
bool dmabufSize(int fd, uint64_t& size)
{
    struct stat status { };
    return fstat(fd, &status) == 0 && dmabufSize(fd, status, size);
}

bool dmabufSize(int fd, const struct stat& status, uint64_t& size)
{
    if (S_ISREG(status.st_mode)) {
        size = static_cast<uint64_t>(status.st_size);
        return true;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return false;
    size = static_cast<uint64_t>(end);
    return true;
}

MMapAligned mapDmabuf(MapRefusals& refusals, Fd& descriptor, const uint32_t* words, size_t count, int protection,
                      int flags)
{
    if (count < 7) {
        ++refusals.count;
        LOG_ERROR_LIMITED_BY(refusals.sizeLogLimit) << "Invalid message size";
        return {};
    }
    if (descriptor.get() < 0) {
        ++refusals.count;
        LOG_ERROR_LIMITED_BY(refusals.fdLogLimit) << "Invalid message fd";
        return {};
    }
    // A payload that reaches past the buffer's end would map, and then fault
    // (SIGBUS) on the event thread at the first access beyond it.
    const uint64_t offset = words[4];
    const uint64_t length = words[5];
    uint64_t size = 0;
    if (!dmabufSize(descriptor.get(), size)) {
        ++refusals.count;
        LOG_ERROR_LIMITED_BY(refusals.noBufferLogLimit) << "Invalid map: the message's descriptor is no buffer";
        return {};
    }
    if (offset + length > size) {
        ++refusals.count;
        LOG_ERROR_LIMITED_BY(refusals.pastEndLogLimit) << "Invalid map: payload of " << length << " bytes at offset "
                                                       << offset << " exceeds the buffer of " << size << " bytes";
        return {};
    }
    MMapAligned mapping(descriptor.get(), static_cast<off_t>(offset), static_cast<size_t>(length), protection, flags);
    if (!mapping.valid()) {
        ++refusals.count;
        LOG_ERROR_LIMITED_BY(refusals.mapLogLimit) << "Invalid map";
    }
    return mapping;
}

StatusT MessageRouter::registerCallback(Callback& callback)
{
    if (callback.id() == 0)
        return STATUS_NOTHING_TO_DO;
    return registerCallback(callback.id(), &callback);
}

StatusT MessageRouter::unregisterCallback(Callback& callback)
{
    if (callback.id() == 0)
        return STATUS_NOTHING_TO_DO;
    return unregisterCallback(callback.id());
}

StatusT MessageRouter::DmabufCallbackMap::onMessage(MessageRouter& router, uint16_t, Fd& descriptor,
                                                    const uint32_t* words, size_t count)
{
    MMapAligned mapping = mapDmabuf(router.mapRefusals(), descriptor, words, count, PROT_READ | PROT_WRITE);
    if (!mapping.valid())
        return STATUS_INVALID_PARAMETER;
    if (!mHandler)
        return STATUS_OK;
    // A mapping the handler moved away lives on with its new owner; one left
    // here is unmapped on return.
    return mHandler(router, std::move(mapping));
}
