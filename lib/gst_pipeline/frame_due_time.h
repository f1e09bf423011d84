#pragma once

#include <cstdint>
#include <deque>
#include <optional>

// When a live source's frames were due, told from their frame counter and
// the times they arrived. The co-processor captures a frame every period
// whatever Linux does; the reader that takes them may be starved, and then
// takes the backlog back to back. Each arrival is no earlier than its
// frame's capture, so arrival - index * period, at its least over the last
// kWindowNs, is the grid the frames keep; a frame's due time is its place
// on that grid. A device whose clock runs a little slow or fast moves the
// grid with it (the least follows the newest, or leaves the window), so the
// due time never drifts from the arrivals by more than the window's share
// of that difference; it is never later than the frame's arrival.
//
//   FrameDueTime due;
//   const uint64_t t = due.dueNs(frameId, monotonicRawNs(), periodNs);
class FrameDueTime {
public:
    // Longer than any stall of a loaded machine the backlog of which should
    // still be told apart from frames that came late.
    static constexpr uint64_t kWindowNs = 10'000'000'000ULL;

    // The due time of the frame with this id (ids count frames and wrap at
    // 2^32) that arrived at `arrivalNs`. A period of 0, an id that does not
    // follow the last one (the same, an earlier one, or one further on than
    // the window) or a new period starts a new grid at this frame.
    uint64_t dueNs(uint32_t frameId, uint64_t arrivalNs, uint64_t periodNs);
    void reset();

private:
    struct Point {
        int64_t index;
        int64_t base; // arrival - index * period
    };

    // Points whose bases rise from front to back: the front is the least of
    // those in the window.
    std::deque<Point> mLeast;
    std::optional<uint32_t> mLastId;
    int64_t mIndex = 0;
    uint64_t mPeriodNs = 0;
};
