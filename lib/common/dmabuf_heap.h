#pragma once

#include <filesystem>
#include <variant>

#include "util/status.h"

// The device of a named Linux DMA heap ("/dev/dma_heap/<name>"), or the
// status telling why there is none: STATUS_NOT_FOUND when the path is missing
// or not a character device, the errno of another system failure.
using DmabufHeapResult = std::variant<std::filesystem::path, StatusT>;

DmabufHeapResult findDmabufHeap(const char* name);
