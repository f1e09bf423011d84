#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "util/fd.h"
#include "util/status.h"

// The device of a named Linux DMA heap ("/dev/dma_heap/<name>"), or the
// status telling why there is none: STATUS_NOT_FOUND when the path is missing
// or not a character device, the errno of another system failure.
using DmabufHeapResult = std::variant<std::filesystem::path, StatusT>;

DmabufHeapResult findDmabufHeap(const char* name);

// A new buffer of `length` bytes from the DMA heap device at heapPath.
// access: 1 read, 2 write, 3 read-write; any other value allocates a
// read-write buffer. The buffer's descriptor belongs to the caller; on
// failure (logged: the open failure, or the allocation's) the flag is false
// and no descriptor is open. Where the path is a character device that takes
// no heap requests (a machine without DMA heaps), the buffer is sealed shared
// memory of the same length, read-write, which passes and maps like a heap
// buffer.
std::pair<Fd, bool> allocateDmaHeap(const std::string& heapPath, size_t length, int access);

// The descriptor flags the allocation asks for: the access mode for 1 to 3,
// read-write otherwise, always close-on-exec.
uint32_t dmaHeapFdFlags(int access);
