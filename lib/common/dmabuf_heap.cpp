#include "common/dmabuf_heap.h"

#include <system_error>

namespace {

const std::filesystem::path& dmabufHeapRoot()
{
    static const std::filesystem::path root("/dev/dma_heap");
    return root;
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
