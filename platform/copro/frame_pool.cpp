// The simulator's frame pool: the firmware keeps a fixed set of frame
// buffers, fills one, sends it and uses it again once the program has
// closed it. Built on the registry and the send queue of simulator.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "copro/simulator.h"

namespace Copro {

StatusT BufferRegistry::write(uint32_t key, uint64_t offset, const void* data, size_t length)
{
    auto found = mBuffers.find(key);
    if (found == mBuffers.end())
        return STATUS_NOT_FOUND;
    struct stat status { };
    if (fstat(found->second.memory.get(), &status) != 0 || offset + length > static_cast<uint64_t>(status.st_size))
        return STATUS_OUT_OF_RANGE;
    const ssize_t written = pwrite(found->second.memory.get(), data, length, static_cast<off_t>(offset));
    return written == static_cast<ssize_t>(length) ? STATUS_OK : STATUS_FAILED;
}

uint32_t Simulator::createBuffer(uint64_t size)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.create(size, nullptr, 0, 0);
}

StatusT Simulator::resendBuffer(uint16_t id, uint32_t key, std::vector<uint32_t> words, uint8_t flags, int connection)
{
    if (words.size() > IPI_MAX_WORDS)
        return STATUS_INVALID_PARAMETER;
    words.resize(IPI_MAX_WORDS, 0);
    IpiMessage record{};
    record.flags = flags;
    record.id = id;
    std::copy(words.begin(), words.end(), record.words);

    std::lock_guard<std::mutex> lock(mMutex);
    BufferInfo info;
    if (!mBuffers.find(key, info) || mConnections.empty()
        || (connection != kAllConnections && !mConnections.count(static_cast<unsigned>(connection))))
        return STATUS_NOT_FOUND;
    enqueue(record, key, -1, connection);
    return STATUS_OK;
}

StatusT Simulator::writeBuffer(uint32_t key, uint64_t offset, const void* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.write(key, offset, data, length);
}

} // namespace Copro
