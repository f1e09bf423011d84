#include "common/dmabuf_heap.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/dma-heap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

#include "util/log.h"

namespace {

const std::filesystem::path& dmabufHeapRoot()
{
    static const std::filesystem::path root("/dev/dma_heap");
    return root;
}

// Whether the opened node is a character device that takes no heap request
// at all: the stand-in a machine without DMA heaps puts at the heap's path.
bool answersNoHeapRequests(int heap, int error)
{
    struct stat status { };
    return error == ENOTTY && fstat(heap, &status) == 0 && S_ISCHR(status.st_mode);
}

// Shared memory in place of a heap buffer: it passes over sockets and maps
// like one, and its size is sealed as a DMA buffer's is fixed, so a receiver
// can trust the size it reads.
std::pair<Fd, bool> allocateSharedMemory(size_t length)
{
    Fd buffer(memfd_create("dma_heap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!buffer.valid() || ftruncate(buffer.get(), static_cast<off_t>(length)) != 0
        || fcntl(buffer.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        LOG_ERROR_LIMITED << "Shared-memory buffer of size " << length << " failed: " << strerror(errno);
        return {Fd(), false};
    }
    return {std::move(buffer), true};
}

} // namespace

DmabufHeapResult findDmabufHeap(const char* name)
{
    std::filesystem::path path = dmabufHeapRoot() / name;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_character_file(status))
        return path;
    if (error) {
        if (error.category() == std::system_category() || error.category() == std::generic_category())
            return static_cast<StatusT>(error.value());
        return STATUS_FAILED;
    }
    return STATUS_NOT_FOUND;
}

uint32_t dmaHeapFdFlags(int access)
{
    if (access >= 1 && access <= 3)
        return static_cast<uint32_t>(access - 1) | O_CLOEXEC; // O_RDONLY, O_WRONLY, O_RDWR
    return O_RDWR | O_CLOEXEC;
}

std::pair<Fd, bool> allocateDmaHeap(const std::string& heapPath, size_t length, int access)
{
    Fd heap(::open(heapPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!heap.valid()) {
        logOpenFailure(heapPath.c_str(), errno);
        return {Fd(), false};
    }
    dma_heap_allocation_data data{};
    data.len = length;
    data.fd = 0;
    data.fd_flags = dmaHeapFdFlags(access);
    data.heap_flags = 0;
    const int ret = ioctl(heap.get(), DMA_HEAP_IOCTL_ALLOC, &data);
    if (ret < 0 && answersNoHeapRequests(heap.get(), errno))
        return allocateSharedMemory(length);
    if (ret < 0) {
        LOG_ERROR_LIMITED << "DMABuf allocation of size " << length << " failed: ret = " << ret;
        return {Fd(), false};
    }
    return {Fd(static_cast<int>(data.fd)), true};
}
