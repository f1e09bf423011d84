#pragma once

// The memory of captured frames, known by the data pointer handed out, so
// that freeing a record no capture filled, or one freed already, is a no-op,
// and captured frames outlive the receiver that made them.

#include <cstdint>

#include "wire.h"

namespace Ndi {

// Hands the block to the registry under the pointer given out for it.
void keepFrameMemory(const void* handedOut, MallocBytes block);
// Frees the block handed out under that pointer, if there is one.
void freeFrameMemory(const void* handedOut);

} // namespace Ndi
