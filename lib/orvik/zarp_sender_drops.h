#pragma once

#include <cstdint>
#include <mutex>

#include "util/log_rate_limit.h"

namespace OrvikCloud {

// Tells nubrix's log of the frames of one kind that the ZARP library's
// sender dropped unsent because too many waited to be sent (a starved
// sender, a congested uplink). The library's own line is off unless its
// logger is switched on and goes to standard output, which is /dev/null on
// the device: this line goes where nubrix's lines go, at warning priority,
// with the frames dropped since the last line told; the first, then at most
// one per interval, with the number of drops held back.
//
//   ZarpSenderDrops videoDrops("video", ZARP_get_dropped_frame_count(0));
//   ... after each send: videoDrops.update(ZARP_get_dropped_frame_count(0));
//
// Threads: update from any thread.
class ZarpSenderDrops {
public:
    // `dropped`: the library's count when the report starts (it counts from
    // the process's start).
    ZarpSenderDrops(const char* kind, uint64_t dropped);

    // The library's count now; tells of what it has dropped since.
    void update(uint64_t dropped);

private:
    const char* const mKind;
    std::mutex mMutex; // guards the two below
    uint64_t mSeen; // the count at the last update
    uint64_t mTold; // the count at the last line told
    LogRateLimit mLimit;
};

} // namespace OrvikCloud
