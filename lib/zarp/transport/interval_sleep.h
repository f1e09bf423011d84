// Sleeps of the library's threads: a sleep cut short by a signal resumes
// with the remaining time.
#pragma once

#include <cstdint>

namespace zarp {

void sleepForUs(uint64_t us);
inline void sleepForMs(uint64_t ms) { sleepForUs(ms * 1000); }

}  // namespace zarp
