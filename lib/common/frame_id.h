#pragma once

#include <cstdint>

// The co-processor counts frames in 15 bits: frame ids, and the frame
// counters of its raw-frame messages, compare in their low 15 bits and wrap.
constexpr uint32_t kFrameIdMask = 0x7FFF;
constexpr uint32_t kFrameIdRange = kFrameIdMask + 1;
// Half the range: a difference with this bit set runs backwards.
constexpr uint32_t kFrameIdHalfRange = kFrameIdRange / 2;
