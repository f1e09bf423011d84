#pragma once

#include <gst/gst.h>

#include <variant>

#include "util/status.h"

// The platform's DMA-heap allocator bound to a named heap ("heap-id" set to
// the file name of the heap's device): a new reference for the caller, or
// the status of the failed heap lookup (STATUS_NOT_FOUND when the device has
// no such heap), or STATUS_FAILED when no allocator can be made.
std::variant<GstAllocator*, StatusT> obtainDmaHeapAllocator(const char* heapName);
