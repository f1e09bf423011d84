#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/log_rate_limit.h"

namespace OrvikCloud {

// Tells nubrix's log of counts that the ZARP library keeps and never logs
// where nubrix's lines go (frames its sender dropped, datagrams its
// receiver refused): one warning line with what was added since the last
// line told, the first at once, then at most one per interval with the
// number of lines held back. What a burst leaves held back is told once
// the interval is over (at the next update) and at the end (finish, or the
// report's own end), so no count is lost.
//
//   ZarpCountReport drops({ZARP_get_dropped_frame_count(0)},
//                         [](const ZarpCountReport::Counts& added) { return describe(added); });
//   ... after each send or on a timer: drops.update({ZARP_get_dropped_frame_count(0)});
//   ... at the show's end: drops.finish({ZARP_get_dropped_frame_count(0)});
//
// Threads: any thread.
class ZarpCountReport {
public:
    // One count per kind, in the order the describer reads them.
    using Counts = std::vector<uint64_t>;
    // The line's text for what each kind added since the last line told.
    using Describe = std::function<std::string(const Counts& added)>;

    // `start`: the library's counts when the report starts (they count from
    // the process's start).
    ZarpCountReport(Counts start, Describe describe);
    // Tells what is not told yet.
    ~ZarpCountReport();
    ZarpCountReport(const ZarpCountReport&) = delete;
    ZarpCountReport& operator=(const ZarpCountReport&) = delete;

    // The library's counts now; tells of what they added.
    void update(const Counts& now);
    // The counts at the end of a run: tells of everything not told yet,
    // whatever the interval.
    void finish(const Counts& now);

private:
    // Takes in the counts; true when they add something.
    bool seeLocked(const Counts& now);
    bool pendingLocked() const { return mSeen != mTold; }
    void tellLocked(uint64_t heldBack);

    const Describe mDescribe;
    std::mutex mMutex; // guards the two below
    Counts mSeen; // the counts at the last update
    Counts mTold; // the counts at the last line told
    LogRateLimit mLimit;
};

} // namespace OrvikCloud
