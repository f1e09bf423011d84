#pragma once

#include <chrono>
#include <cstdint>

#include "Processing.NDI.Lib.h"

namespace Ndi {

// The time now in 100 ns units since the Unix epoch.
inline int64_t now100ns()
{
    using namespace std::chrono;
    return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch()).count();
}

// A timecode or timestamp as sent: the time of sending when the sender asked
// for it to be filled in.
inline int64_t synthesized(int64_t value)
{
    return value == NDIlib_send_timecode_synthesize ? now100ns() : value;
}

} // namespace Ndi
