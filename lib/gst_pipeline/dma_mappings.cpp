#include "gst_pipeline/dma_mappings.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "message_router/message_router.h"
#include "util/log.h"
#include "util/os/mmap.h"

struct DmaMappings::Mapping {
    dev_t device = 0;
    ino_t inode = 0;
    MMapAligned map;
};

namespace {

// A description of our own of the file behind the descriptor, or a duplicate
// of the descriptor where the file cannot be opened again.
Fd ownDescription(int descriptor)
{
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    Fd own(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!own)
        own.reset(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    return own;
}

// What a block holds while GStreamer uses it: the mapping, and the
// descriptor that named the buffer, closed when the block is freed.
struct Use {
    std::shared_ptr<void> mapping;
    Fd descriptor;
};

void endUse(gpointer data)
{
    delete static_cast<Use*>(data);
}

} // namespace

DmaMappings::DmaMappings(size_t capacity)
    : mCapacity(capacity == 0 ? 1 : capacity)
{ }

DmaMappings::~DmaMappings() = default;

size_t DmaMappings::size() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMappings.size();
}

void DmaMappings::clear()
{
    std::list<std::shared_ptr<Mapping>> gone;
    std::lock_guard<std::mutex> lock(mMutex);
    gone.swap(mMappings);
}

std::shared_ptr<DmaMappings::Mapping> DmaMappings::find(int descriptor, dev_t device, ino_t inode, uint64_t size)
{
    std::list<std::shared_ptr<Mapping>> gone;
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mMappings.begin(); it != mMappings.end(); ++it) {
        if ((*it)->device != device || (*it)->inode != inode)
            continue;
        if ((*it)->map.mappedLength() >= size) {
            mMappings.splice(mMappings.begin(), mMappings, it);
            return mMappings.front();
        }
        // The buffer grew: mapped again below, at its new size.
        gone.splice(gone.end(), mMappings, it);
        break;
    }
    const Fd own = ownDescription(descriptor);
    if (!own) {
        LOG_ERROR_LIMITED << "Cannot map input buffer: no descriptor of our own";
        return {};
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->device = device;
    mapping->inode = inode;
    mapping->map = MMapAligned(own.get(), 0, static_cast<size_t>(size), PROT_READ, MAP_SHARED);
    if (!mapping->map.valid())
        return {};
    mMappings.push_front(mapping);
    while (mMappings.size() > mCapacity) {
        gone.splice(gone.end(), mMappings, std::prev(mMappings.end()));
    }
    return mapping;
}

GstPtr<GstBuffer> DmaMappings::wrap(Fd& descriptor, const struct stat& status, uint32_t length, uint32_t offset)
{
    if (length == 0 || !descriptor.valid())
        return {};
    uint64_t size = 0;
    if (!dmabufSize(descriptor.get(), status, size))
        return {};
    // A range past the buffer's end would fault at the first access beyond it.
    const uint64_t end = uint64_t(offset) + length;
    if (end > size)
        return {};
    std::shared_ptr<Mapping> mapping = find(descriptor.get(), status.st_dev, status.st_ino, size);
    if (!mapping)
        return {};
    auto* use = new Use{mapping, std::move(descriptor)};
    GstMemory* memory = gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, mapping->map.base(),
                                               mapping->map.mappedLength(), offset, length, use, endUse);
    if (!memory) {
        descriptor = std::move(use->descriptor);
        delete use;
        return {};
    }
    GstPtr<GstBuffer> buffer(gst_buffer_new());
    gst_buffer_append_memory(buffer.get(), memory);
    return buffer;
}
