#pragma once

#include <cstdint>

// The co-processor counts frames in 15 bits: frame ids, and the frame
// counters of its raw-frame messages, compare in their low 15 bits and wrap.
constexpr uint32_t kFrameIdMask = 0x7FFF;
constexpr uint32_t kFrameIdRange = kFrameIdMask + 1;
// Half the range: a difference with this bit set runs backwards.
constexpr uint32_t kFrameIdHalfRange = kFrameIdRange / 2;

// The signed number of steps from frame id `from` to frame id `to`, as the
// kernel's time_after() compares jiffies: the difference of the two ids in
// their 15 bits, read as signed. +1 for one step forward, also across the
// wrap from 32767 to 0; -1 for one step back. The co-processor's ids only
// step forward, so a difference of exactly half the range counts as ahead:
// the result runs from -16383 to +16384. Bits above the 15 are ignored.
constexpr int32_t frameIdDistance(uint32_t from, uint32_t to)
{
    const uint32_t ahead = (to - from) & kFrameIdMask;
    return ahead > kFrameIdHalfRange ? int32_t(ahead) - int32_t(kFrameIdRange) : int32_t(ahead);
}

// Whether frame id `a` comes before frame id `b` (b is 1 to 16384 steps
// ahead of it), across the wrap.
constexpr bool frameIdBefore(uint32_t a, uint32_t b)
{
    return frameIdDistance(a, b) > 0;
}
