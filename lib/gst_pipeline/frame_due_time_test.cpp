#include "gst_pipeline/frame_due_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kPeriod = 33'333'333; // 30 fps
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStart = 5'000'000'000;

struct Arrival {
    uint32_t frameId;
    uint64_t atNs;
};

// Frames `first` to `first + count - 1`, a period apart from `startNs`,
// each `periodNs` long (a device clock that runs slow or fast has its own).
std::vector<Arrival> onCadence(uint32_t first, uint32_t count, uint64_t startNs, uint64_t periodNs = kPeriod)
{
    std::vector<Arrival> frames;
    for (uint32_t i = 0; i < count; ++i)
        frames.push_back({first + i, startNs + i * periodNs});
    return frames;
}

std::vector<uint64_t> dueTimes(const std::vector<Arrival>& arrivals, uint64_t periodNs = kPeriod)
{
    FrameDueTime due;
    std::vector<uint64_t> times;
    for (const Arrival& arrival : arrivals)
        times.push_back(due.dueNs(arrival.frameId, arrival.atNs, periodNs));
    return times;
}

TEST(FrameDueTime, FramesTakenOnTimeKeepTheirArrival)
{
    const std::vector<Arrival> arrivals = onCadence(7, 300, kStart);
    const std::vector<uint64_t> due = dueTimes(arrivals);
    for (size_t i = 0; i < arrivals.size(); ++i)
        EXPECT_EQ(due[i], arrivals[i].atNs) << "frame " << i;
}

// The reader was starved: the frames captured meanwhile are taken back to
// back when it runs again, some microseconds apart.
TEST(FrameDueTime, ABacklogTakenLateIsDueOnTheCaptureCadence)
{
    struct Case {
        std::string name;
        uint64_t stallNs;
    };
    const Case cases[] = {{"a 200 ms stall", 200 * kMs}, {"a 3 s stall", 3000 * kMs}, {"a 9 s stall", 9000 * kMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Arrival> arrivals = onCadence(0, 60, kStart);
        const uint64_t stalled = arrivals.back().atNs;
        const uint32_t backlog = uint32_t(c.stallNs / kPeriod);
        for (uint32_t i = 1; i <= backlog; ++i)
            arrivals.push_back({59 + i, stalled + c.stallNs + i * 20'000});
        for (const Arrival& next : onCadence(60 + backlog, 30, stalled + (backlog + 1) * kPeriod))
            arrivals.push_back(next);

        const std::vector<uint64_t> due = dueTimes(arrivals);
        for (size_t i = 0; i < arrivals.size(); ++i) {
            EXPECT_EQ(due[i], kStart + i * kPeriod) << "frame " << i;
            EXPECT_LE(due[i], arrivals[i].atNs) << "frame " << i;
        }
    }
}

// A device clock a little off the nominal period: the due times follow the
// arrivals within what the difference adds up to over the window.
TEST(FrameDueTime, ADeviceClockOffItsNominalRateDoesNotDriftAway)
{
    const uint64_t slow = kPeriod + kPeriod / 1000; // 1000 ppm slow
    const uint64_t fast = kPeriod - kPeriod / 1000;
    const uint64_t bound = FrameDueTime::kWindowNs / 1000 + kMs;
    for (const uint64_t period : {slow, fast}) {
        SCOPED_TRACE(period == slow ? "slow" : "fast");
        const std::vector<Arrival> arrivals = onCadence(0, 30 * 60, kStart, period);
        const std::vector<uint64_t> due = dueTimes(arrivals);
        for (size_t i = 0; i < arrivals.size(); ++i) {
            ASSERT_LE(due[i], arrivals[i].atNs) << "frame " << i;
            ASSERT_LE(arrivals[i].atNs - due[i], bound) << "frame " << i;
        }
    }
}

// Ids that do not follow (a restart of the co-processor's counter, the same
// id again, a jump beyond the window) start a new grid at that frame; ids
// skipped within the window (frames lost while nobody read) keep their
// places on the grid.
TEST(FrameDueTime, AnIdThatDoesNotFollowStartsANewGrid)
{
    struct Case {
        std::string name;
        uint32_t nextId;
        bool newGrid;
    };
    const Case cases[] = {
        {"the counter starts again", 0, true},
        {"the same id again", 99, true},
        {"an id past the window", 99 + 30 * 11, true},
        {"ids skipped within the window", 99 + 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDueTime due;
        for (const Arrival& a : onCadence(40, 60, kStart))
            (void)due.dueNs(a.frameId, a.atNs, kPeriod);
        // Taken 2 s late, back to back with the last frame.
        const uint64_t late = kStart + 59 * kPeriod + 2000 * kMs;
        const uint64_t t = due.dueNs(c.nextId, late, kPeriod);
        if (c.newGrid)
            EXPECT_EQ(t, late);
        else
            EXPECT_EQ(t, kStart + (c.nextId - 40) * kPeriod);
    }
}

TEST(FrameDueTime, IdsThatWrapAroundFollowOn)
{
    const std::vector<Arrival> arrivals = onCadence(0xFFFFFFF0u, 40, kStart);
    FrameDueTime due;
    for (const Arrival& a : arrivals)
        (void)due.dueNs(a.frameId, a.atNs, kPeriod);
    // After the wrap, a frame taken 1 s late is still due on its place.
    EXPECT_EQ(due.dueNs(0xFFFFFFF0u + 41, arrivals.back().atNs + 1000 * kMs, kPeriod), kStart + 41 * kPeriod);
}

TEST(FrameDueTime, ANewPeriodOrNoneStartsAgain)
{
    FrameDueTime due;
    for (const Arrival& a : onCadence(0, 30, kStart))
        (void)due.dueNs(a.frameId, a.atNs, kPeriod);
    const uint64_t late = kStart + 29 * kPeriod + 1000 * kMs;
    EXPECT_EQ(due.dueNs(30, late, kPeriod / 2), late);
    EXPECT_EQ(due.dueNs(31, late + kMs, 0), late + kMs);
}

} // namespace
