#pragma once

#include <cstdint>

#include "orvik/zarp_count_report.h"

namespace OrvikCloud {

// Tells nubrix's log of the frames of one kind that the ZARP library's
// sender dropped unsent because too many waited to be sent (a starved
// sender, a congested uplink). The library's own line is off unless its
// logger is switched on and goes to standard output, which is /dev/null on
// the device: this line goes where nubrix's lines go, at warning priority,
// with the frames dropped since the last line told; the first, then at most
// one per interval, with the number of drops held back. Drops held back are
// told once the interval is over at the next update, and at the show's end
// (finish) or the report's: a burst that ends a show is not lost.
//
//   ZarpSenderDrops videoDrops("video", ZARP_get_dropped_frame_count(0));
//   ... after each send: videoDrops.update(ZARP_get_dropped_frame_count(0));
//   ... at the show's end: videoDrops.finish(ZARP_get_dropped_frame_count(0));
//
// Threads: any thread.
class ZarpSenderDrops {
public:
    // `dropped`: the library's count when the report starts (it counts from
    // the process's start).
    ZarpSenderDrops(const char* kind, uint64_t dropped);

    // The library's count now; tells of what it has dropped since.
    void update(uint64_t dropped) { mReport.update({dropped}); }
    // The library's count at the end of a show: tells of every drop not told
    // yet, whatever the interval.
    void finish(uint64_t dropped) { mReport.finish({dropped}); }

private:
    ZarpCountReport mReport;
};

} // namespace OrvikCloud
