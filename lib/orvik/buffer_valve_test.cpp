#include "orvik/buffer_valve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <sys/mman.h>
#include <thread>

#include "event/testing/loop_helpers.h"
#include "orvik/access_unit_assembler.h"
#include "testing/encoded_media.h"
#include "util/testing/log_capture.h"

namespace {

// Several of the messages checked here are told at info priority.
const int kVerbose = (setLogLevel(6), 6);

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// What the valve released, and when.
class Released {
public:
    struct Entry {
        Bytes bytes;
        const uint8_t* data;
        uint64_t timestamp;
        Clock::time_point at;
    };

    BufferValve::ReleaseCallback callback()
    {
        return [this](const uint8_t* data, int size, uint64_t timestamp) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEntries.push_back({Bytes(data, data + size), data, timestamp, Clock::now()});
        };
    }
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }
    size_t count() { return entries().size(); }
    bool waitFor(size_t count)
    {
        return Testing::waitUntil([&] { return this->count() >= count; }, std::chrono::seconds(10));
    }

private:
    std::mutex mMutex;
    std::vector<Entry> mEntries;
};

AccessUnitBuffers unitOf(std::initializer_list<SharedBufferView> views)
{
    AccessUnitBuffers unit;
    for (const SharedBufferView& view : views)
        unit.add(view);
    return unit;
}

SharedBufferView bytesView(const Bytes& bytes)
{
    return SharedBufferView::borrowBytes(bytes.data(), bytes.size());
}

// A mapping of the whole memfd holding the bytes.
SharedBufferView mappedView(const Bytes& bytes)
{
    Fd fd = Testing::memfdHolding(bytes);
    return SharedBufferView::ofMapping(MMapAligned(fd.get(), 0, bytes.size(), PROT_READ, MAP_SHARED));
}

// Keeps the valve's thread busy while it lives, so nothing is released.
class Hold {
public:
    explicit Hold(BufferValve& valve)
        : mEvent(&valve.dispatcher(), mRelease, mHeld)
    {
        mEvent.activate();
        while (!mHeld)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Hold()
    {
        mRelease = true;
        while (mHeld)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    struct Blocker : Event {
        Blocker(Dispatcher* d, std::atomic<bool>& release, std::atomic<bool>& held)
            : Event(d),
              release(release),
              held(held)
        { }
        void onEvent() override
        {
            held = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            held = false;
        }
        std::atomic<bool>& release;
        std::atomic<bool>& held;
    };
    std::atomic<bool> mRelease{false};
    std::atomic<bool> mHeld{false};
    Blocker mEvent;
};

int64_t msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The dispatcher's timers are measured with the coarse monotonic clock, which
// steps once a kernel tick: a timer may fire up to one step before its time by
// a precise clock, and the millisecond count above drops a fraction.
int64_t earlinessAllowedMs()
{
    timespec step{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &step);
    return (step.tv_nsec + 999999) / 1000000 + 1;
}

// Beside the valve, a plain thread sleeps until each slot of the same
// schedule: how late it wakes is the machine's own lateness, which a busy
// machine adds to the valve's releases as well.
class PlainSleeper {
public:
    ~PlainSleeper()
    {
        begin(Clock::now());
        if (mThread.joinable())
            mThread.join();
    }
    void start(int code, size_t slots)
    {
        mThread = std::thread([this, code, slots] {
            const Clock::time_point first = mFirst.get_future().get();
            for (size_t n = 0; n < slots; ++n) {
                const Clock::time_point slot = first
                    + std::chrono::milliseconds(BufferValve::releaseTimeMs(code, uint32_t(n)));
                std::this_thread::sleep_until(slot);
                mLateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - slot).count());
            }
        });
    }
    // The schedule's first slot; once.
    void begin(Clock::time_point first)
    {
        if (!mBegun.exchange(true))
            mFirst.set_value(first);
    }
    std::vector<double> lateMs()
    {
        if (mThread.joinable())
            mThread.join();
        return mLateMs;
    }

private:
    std::promise<Clock::time_point> mFirst;
    std::atomic<bool> mBegun{false};
    std::vector<double> mLateMs;
    std::thread mThread;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

TEST(BufferValve, ReleaseTimesFollowTheFrameRateTable)
{
    struct Row {
        int code;
        uint32_t released;
        int64_t ms;
    };
    const Row rows[] = {{2, 1, 33}, {2, 2, 66},  {2, 3, 100},      {11, 3, 100}, {4, 1, 20}, {4, 50, 1000},
                        {0, 1, 41}, {13, 1, 16}, {15, 1000, 4170}, {9, 1, 4},    {16, 5, 0}, {-1, 5, 0}};
    for (const Row& row : rows)
        EXPECT_EQ(BufferValve::releaseTimeMs(row.code, row.released), row.ms) << row.code << "/" << row.released;
}

TEST(BufferValve, EachUnitIsQueuedAsOneBuffer)
{
    const Bytes sps = {0, 0, 0, 1, 0x67, 1}, pps = {0, 0, 0, 1, 0x68, 2}, sei = {0, 0, 1, 0x06, 3},
                idr = {0, 0, 1, 0x65, 4, 4};
    Bytes frame;
    for (const Bytes* part : {&sps, &pps, &sei, &idr})
        frame.insert(frame.end(), part->begin(), part->end());
    const SharedBufferView mapped = mappedView(frame);
    ASSERT_TRUE(mapped.valid());
    const SharedBufferView mSps = mapped.slice(0, 6), mPps = mapped.slice(6, 6), mIdr = mapped.slice(17);
    const SharedBufferView otherPps = mappedView(pps);

    struct Row {
        const char* label;
        AccessUnitBuffers unit;
        Bytes released;
        bool zeroCopy;
    };
    std::vector<Row> rows;
    rows.push_back({"three byte views in order",
                    unitOf({bytesView(sps), bytesView(pps), bytesView(idr)}),
                    {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 4, 4},
                    false});
    rows.push_back({"sets and slice back to back in one mapping", unitOf({mSps, mPps, mapped.slice(12)}),
                    Bytes(frame.begin(), frame.end()), true});
    // An SEI left out between PPS and IDR: two mapped pieces become one
    // buffer rather than a refusal.
    rows.push_back({"an SEI gap in the mapping",
                    unitOf({mSps, mPps, mIdr}),
                    {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 4, 4},
                    false});
    rows.push_back({"a set from another mapping",
                    unitOf({mSps, otherPps, mIdr}),
                    {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 4, 4},
                    false});
    rows.push_back({"owned sets before a mapped slice",
                    unitOf({SharedBufferView::copyBytes(sps.data(), 6), mIdr}),
                    {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 4, 4},
                    false});

    for (Row& row : rows) {
        Released released;
        BufferValve valve;
        valve.setReleaseCallback(released.callback());
        valve.setFrameRate(8); // 200 fps: the test need not wait
        ASSERT_EQ(valve.push(row.unit, 1), STATUS_OK) << row.label;
        AccessUnitBuffers filler = unitOf({bytesView(sps)});
        ASSERT_EQ(valve.push(filler, 2), STATUS_OK);
        ASSERT_TRUE(released.waitFor(2)) << row.label;
        const Released::Entry first = released.entries()[0];
        EXPECT_EQ(first.bytes, row.released) << row.label;
        EXPECT_EQ(first.timestamp, 1u);
        EXPECT_EQ(first.data == mapped.data(), row.zeroCopy) << row.label;
    }
}

TEST(BufferValve, RefusalsLeaveTheQueueAsItWas)
{
    const Bytes unitBytes = {0, 0, 0, 1, 0x41, 1};
    BufferValve valve;
    AccessUnitBuffers unit = unitOf({bytesView(unitBytes)});
    std::string log = Testing::captureLog([&] { EXPECT_EQ(valve.push(unit, 1), STATUS_FAILED); });
    EXPECT_NE(log.find("!!! frame rate not set, can't push buffer to the queue as the queue."), std::string::npos);

    valve.setFrameRate(1);
    AccessUnitBuffers empty;
    log = Testing::captureLog([&] { EXPECT_EQ(valve.push(empty, 1), STATUS_FAILED); });
    EXPECT_NE(log.find("not handled valid=0 reffed=0 mapped=0"), std::string::npos) << log;

    {
        // With the valve's thread held, nothing leaves: six entries wait
        // for their time beside the first, whose time came when the
        // schedule started, and the next is refused.
        Hold hold(valve);
        StatusT status = STATUS_OK;
        uint64_t ts = 10;
        while (status == STATUS_OK && ts < 40)
            log = Testing::captureLog([&] { status = valve.push(unit, ts++); });
        EXPECT_EQ(status, STATUS_FAILED);
        const size_t held = valve.queued();
        EXPECT_GE(held, BufferValve::kMaxQueued + 1);
        EXPECT_NE(log.find("!!! push buffer faster than the buffer is popped, adjust the timer value, queue size: 6"),
                  std::string::npos)
            << log;
        // A later piece of the last frame still joins it.
        EXPECT_EQ(valve.push(unit, ts - 2), STATUS_OK);
        EXPECT_EQ(valve.queued(), held);

        // A thread stuck for longer than the valve catches up: it takes the
        // units of kCatchUpMs at its frame rate (25 fps) beside those, and
        // no more.
        std::this_thread::sleep_for(std::chrono::milliseconds(BufferValve::kCatchUpMs + 400));
        status = STATUS_OK;
        while (status == STATUS_OK && ts < 200)
            status = valve.push(unit, ts++);
        EXPECT_EQ(status, STATUS_FAILED);
        const size_t stuck = valve.queued();
        EXPECT_GT(stuck, held);
        EXPECT_LE(stuck, held + BufferValve::kCatchUpMs / 40 + 2);

        log = Testing::captureLog([&] { valve.drop(); });
        EXPECT_NE(log.find("Dropping " + std::to_string(stuck) + " video buffers queued for sending!"),
                  std::string::npos)
            << log;
    }
    // Refused again; the line, told at the first refusal, is held back for
    // the rest of its interval.
    log = Testing::captureLog([&] { EXPECT_EQ(valve.push(unit, 30), STATUS_FAILED); });
    EXPECT_EQ(log.find("frame rate not set"), std::string::npos) << log;
    EXPECT_EQ(valve.queued(), 0u);
}

TEST(BufferValve, PiecesOfOneFrameTravelAsOneEntry)
{
    const Bytes first = {0, 0, 0, 1, 0x65, 1}, second = {0, 0, 1, 0x65, 2};
    Released released;
    BufferValve valve;
    valve.setReleaseCallback(released.callback());
    valve.setFrameRate(8);
    {
        Hold hold(valve);
        AccessUnitBuffers a = unitOf({mappedView(first)}), b = unitOf({bytesView(second)}),
                          c = unitOf({bytesView(first)});
        EXPECT_EQ(valve.push(a, 7), STATUS_OK);
        EXPECT_EQ(valve.push(b, 7), STATUS_OK);
        EXPECT_EQ(valve.push(c, 8), STATUS_OK);
        EXPECT_EQ(valve.queued(), 2u);
    }
    ASSERT_TRUE(released.waitFor(2));
    const auto entries = released.entries();
    EXPECT_EQ(entries[0].bytes, (Bytes{0, 0, 0, 1, 0x65, 1, 0, 0, 1, 0x65, 2}));
    EXPECT_EQ(entries[0].timestamp, 7u);
    EXPECT_EQ(entries[1].timestamp, 8u);
}

// A peer can send a frame at the size bound in as many pieces of one frame
// time as it likes, or as many such frames: the pieces together are held as
// one frame, and the queue holds a few frames at the bound, entries due
// included, whatever the entry limit would let in.
TEST(BufferValve, FramesAtTheSizeBoundAreBoundedInBytes)
{
    Bytes atBound(kMaxVideoFrameBytes, 0);
    atBound[3] = 1;
    atBound[4] = 0x65;
    BufferValve valve;
    valve.setFrameRate(4);
    Hold hold(valve);

    std::string log = Testing::captureLog([&] {
        for (int i = 0; i < 40; ++i) {
            AccessUnitBuffers piece = unitOf({bytesView(atBound)});
            ASSERT_EQ(valve.push(piece, 7), i == 0 ? STATUS_OK : STATUS_FAILED) << "piece " << i;
        }
    });
    EXPECT_EQ(valve.queued(), 1u);
    EXPECT_EQ(valve.queuedBytes(), size_t(kMaxVideoFrameBytes));
    EXPECT_EQ(Testing::occurrences(log, "bytes would make the frame at 7 longer than any"), 1u) << log;
    EXPECT_NE(log.find("(1 dropped for their size)"), std::string::npos) << log;

    // Frames of their own: the byte bound comes before the entry limit.
    constexpr size_t kFramesHeld = BufferValve::kMaxQueuedBytes / kMaxVideoFrameBytes;
    static_assert(kFramesHeld < BufferValve::kMaxQueued + 1, "frames at the bound are held by bytes");
    log = Testing::captureLog([&] {
        for (uint64_t ts = 8; ts < 48; ++ts) {
            AccessUnitBuffers frame = unitOf({bytesView(atBound)});
            ASSERT_EQ(valve.push(frame, ts), ts < 7 + kFramesHeld ? STATUS_OK : STATUS_FAILED) << "frame " << ts;
        }
    });
    EXPECT_EQ(valve.queued(), kFramesHeld);
    EXPECT_EQ(valve.queuedBytes(), BufferValve::kMaxQueuedBytes);
    EXPECT_EQ(Testing::occurrences(log, "bytes would take the queue past"), 1u) << log;
    EXPECT_EQ(log.find("push buffer faster"), std::string::npos) << log;

    // Small units still join the frame they belong to, up to its bound,
    // and the queue is whole again after a drop.
    valve.drop();
    EXPECT_EQ(valve.queuedBytes(), 0u);
    valve.setFrameRate(4);
    const Bytes slice = {0, 0, 1, 0x65, 2};
    for (int i = 0; i < 3; ++i) {
        AccessUnitBuffers piece = unitOf({bytesView(slice)});
        EXPECT_EQ(valve.push(piece, 50), STATUS_OK);
    }
    EXPECT_EQ(valve.queuedBytes(), 3 * slice.size());
}

// A valve at 30 fps and one small unit to push, again and again.
class ValveAt30Fps : public ::testing::Test {
protected:
    void SetUp() override
    {
        valve.setReleaseCallback(released.callback());
        valve.setFrameRate(2);
    }
    const Bytes bytes = {0, 0, 0, 1, 0x41, 1};
    Released released;
    BufferValve valve;
    AccessUnitBuffers unit = unitOf({bytesView(bytes)});
};

TEST_F(ValveAt30Fps, ReleasesOneFramePeriodApartAfterTheSecondPush)
{
    ASSERT_EQ(valve.push(unit, 1), STATUS_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(released.count(), 0u) << "a single entry waits for a second one";

    // The second push starts the schedule, no earlier than this.
    const Clock::time_point beforeStart = Clock::now();
    for (uint64_t ts = 2; ts <= 4; ++ts)
        ASSERT_EQ(valve.push(unit, ts), STATUS_OK);
    ASSERT_TRUE(released.waitFor(4));
    const auto entries = released.entries();
    const int64_t expected[] = {0, 33, 66, 100};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].timestamp, i + 1);
        // Never early against the schedule's start (a loaded machine may make
        // any release late, the first one too, so the next is measured from
        // the start and not from the first release).
        EXPECT_GE(msBetween(beforeStart, entries[i].at), expected[i] - earlinessAllowedMs()) << i;
    }

    // The tick that finds the queue empty says so; the schedule keeps its
    // times, so a unit that comes after its release time leaves at once,
    // without waiting for a second one.
    std::string log = Testing::captureLog([&] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    EXPECT_NE(log.find("!!!the buffer is popped faster than pushed, adjust the timer value, queue size: 0"),
              std::string::npos)
        << log;
    ASSERT_EQ(valve.push(unit, 5), STATUS_OK);
    ASSERT_TRUE(released.waitFor(5));
}

TEST_F(ValveAt30Fps, AUnitLeftAloneLeavesAfterTwoFramePeriods)
{
    // The only unit of a stream slower than its frame rate, with no
    // schedule running: no second unit will come.
    const Clock::time_point pushed = Clock::now();
    ASSERT_EQ(valve.push(unit, 1), STATUS_OK);
    ASSERT_TRUE(released.waitFor(1));
    const auto entries = released.entries();
    EXPECT_EQ(entries[0].timestamp, 1u);
    EXPECT_GE(msBetween(pushed, entries[0].at), BufferValve::releaseTimeMs(2, 2) - earlinessAllowedMs());

    // Dropped while it waits, it never leaves.
    valve.drop();
    valve.setFrameRate(2);
    ASSERT_EQ(valve.push(unit, 2), STATUS_OK);
    valve.drop();
    valve.setFrameRate(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(released.count(), 1u);
}

// Units arrive in steps (a pause, then so many at once) at a valve of 30
// fps (or a row's own rate), each with its frame time: the time it comes,
// or (a backlog) one frame period after the one before it, the last coming
// now. A unit late for its release time leaves at once, so the backlog of a
// stall is sent whole; only more units than the frame rate carries, for
// longer than the valve is deep, meet a full valve. Pauses are sleeps: a
// loaded machine only makes them longer, which a stall row takes and an
// overload row outlasts. Where a row says so, units leave on their slots:
// none before it, and typically within a millisecond of it (the slot, or
// the unit's arrival when that is later). A busy machine makes some
// releases late, not most; a valve whose timers end a coarse clock step
// off makes most late.
TEST_F(ValveAt30Fps, ArrivalPatterns)
{
    struct Step {
        int pauseMs;
        int units;
        bool backlog = false;
        int lateMs = 0; // a single unit's frame time is this long before now
    };
    auto steady = [](int periods) { return std::vector<Step>(periods, Step{33, 1}); };
    auto join = [](std::initializer_list<std::vector<Step>> parts) {
        std::vector<Step> steps;
        for (const std::vector<Step>& part : parts)
            steps.insert(steps.end(), part.begin(), part.end());
        return steps;
    };
    struct Row {
        const char* label;
        std::vector<Step> steps;
        int minRefused;
        int maxRefused;
        int code = 2;
        bool onSlots = false;
    };
    const int beyondCatchUp = static_cast<int>(BufferValve::kCatchUpMs) + 500;
    // An encoder that starts 400 ms late, then brings a frame every 10 ms
    // until it has caught up.
    std::vector<Step> lateStart;
    for (int k = 0; 400 - 23 * k > 0; ++k)
        lateStart.push_back(Step{k ? 10 : 0, 1, false, 400 - 23 * k});
    const Row rows[] = {
        {"steady at the frame rate", join({{{0, 1}}, steady(20)}), 0, 0},
        {"a stall's backlog", join({{{0, 1}}, steady(10), {{300, 9, true}}, steady(10)}), 0, 0},
        {"a stall twice the valve's depth", join({{{0, 1}}, steady(10), {{430, 13, true}}, steady(5)}), 0, 0},
        {"a burst three times the valve's depth", join({{{0, 1}}, steady(10), {{33, 18}}}), 1, 18},
        {"three units every frame period", join({{{0, 1}}, std::vector<Step>(20, Step{33, 3})}), 1, 60},
        // A stream slower than the frame rate leaves the schedule behind,
        // but never further than the valve catches up: a stall still finds
        // its slots.
        {"a slow stream, then a stall",
         join({{{0, 1}}, std::vector<Step>(12, Step{100, 1}), {{300, 9, true}}, steady(5)}), 0, 0},
        // A pause is credit for no more than kCatchUpMs of units that come
        // with frame times of now...
        {"a pause, then a burst beyond what the valve catches up", join({{{0, 1}}, steady(5), {{beyondCatchUp, 60}}}),
         1, 60},
        // ... but for every frame a starved encoder kept meanwhile: their
        // frame times say they are late.
        {"a starved encoder's backlog, longer than the valve catches up",
         join({{{0, 1}}, steady(5), {{beyondCatchUp, beyondCatchUp / 33, true}}, steady(5)}), 0, 0},
        // A schedule started by late units does not keep their lateness.
        {"a late start, then the stream catches up", join({lateStart, steady(10)}), 0, 0},
        {"steady at the frame rate, on the slots", join({{{0, 1}}, steady(20)}), 0, 0, 2, true},
        // A unit that comes just before its slot (the 7th, at 100.0 ms for
        // 100.1 ms) leaves on it, though the schedule ran dry before it.
        {"59.94 fps, three units every 50 ms, on the slots", join({{{0, 3}}, std::vector<Step>(20, Step{50, 3})}), 0, 0,
         13, true},
    };
    auto nowNs = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    };
    const uint64_t periodNs = 33333333;
    for (const Row& row : rows) {
        PlainSleeper machine;
        if (row.onSlots) {
            size_t units = 0;
            for (const Step& step : row.steps)
                units += static_cast<size_t>(step.units);
            machine.start(row.code, units);
        }
        Released out;
        BufferValve rowValve;
        rowValve.setReleaseCallback(out.callback());
        rowValve.setFrameRate(row.code);
        std::vector<uint64_t> pushed;
        std::vector<Clock::time_point> pushedAt;
        int refused = 0;
        std::string log;
        for (const Step& step : row.steps) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
            const uint64_t now = nowNs();
            log += Testing::captureLog([&] {
                for (int i = 0; i < step.units; ++i) {
                    // Units of one moment still differ in frame time.
                    const uint64_t ts = step.backlog ? now - (step.units - 1 - i) * periodNs
                        : step.lateMs                ? now - uint64_t(step.lateMs) * 1000000
                                                     : now + i;
                    const Clock::time_point before = Clock::now();
                    if (rowValve.push(unit, ts) == STATUS_OK) {
                        pushed.push_back(ts);
                        pushedAt.push_back(before);
                        if (pushedAt.size() == 2)
                            machine.begin(pushedAt[1]);
                    } else {
                        ++refused;
                    }
                }
            });
        }
        EXPECT_GE(refused, row.minRefused) << row.label;
        EXPECT_LE(refused, row.maxRefused) << row.label << "\n" << log;
        ASSERT_TRUE(out.waitFor(pushed.size())) << row.label << ": " << out.count() << " of " << pushed.size();
        // Every unit taken leaves once, in order.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto entries = out.entries();
        ASSERT_EQ(entries.size(), pushed.size()) << row.label;
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].timestamp, pushed[i]) << row.label << " " << i;
        if (!row.onSlots)
            continue;
        // The schedule starts with the second push.
        std::vector<double> lateMs;
        std::string times;
        for (size_t n = 0; n < entries.size(); ++n) {
            const Clock::time_point slot = pushedAt[1]
                + std::chrono::milliseconds(BufferValve::releaseTimeMs(row.code, uint32_t(n)));
            EXPECT_GE(msBetween(slot, entries[n].at), -earlinessAllowedMs()) << row.label << " " << n;
            lateMs.push_back(
                std::chrono::duration<double, std::milli>(entries[n].at - std::max(slot, pushedAt[n])).count());
            times += " " + std::to_string(lateMs.back());
        }
        const std::vector<double> machineLateMs = machine.lateMs();
        std::string machineTimes;
        for (double late : machineLateMs)
            machineTimes += " " + std::to_string(late);
        // A unit that comes in time leaves on its slot: late by no more than
        // the machine wakes a sleeper late, where a release a timer step
        // behind would be late by the step on every busy or idle machine.
        EXPECT_LE(median(lateMs), median(machineLateMs) + 1.0)
            << row.label << ": ms after the slot or the arrival:" << times
            << "\nms a plain sleeper woke after the slot:" << machineTimes;
    }
}

TEST(BufferValve, DropWaitsForAReleaseInProgress)
{
    const Bytes bytes = {0, 0, 0, 1, 0x41, 1};
    std::atomic<int> started{0}, finished{0};
    BufferValve valve;
    valve.setReleaseCallback([&](const uint8_t*, int, uint64_t) {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++finished;
    });
    for (int round = 0; round < 20; ++round) {
        valve.setFrameRate(9);
        AccessUnitBuffers unit = unitOf({bytesView(bytes)});
        for (uint64_t ts = 0; ts < 3; ++ts)
            valve.push(unit, round * 10 + ts);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 10));
        valve.drop();
        // Whatever the release callback uses may be freed now.
        EXPECT_EQ(started.load(), finished.load()) << round;
    }
    // After the drops nothing is released any more.
    const int after = started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(started.load(), after);
}

// A stream a little slower than the valve's rate (45 fps into a 50 fps
// valve) leaves the queue empty at nearly every tick: the line that says so
// keeps its text but comes once, then at most once per interval with the
// number held back, however many ticks run dry.
TEST(BufferValve, AStreamSlowerThanTheRateDoesNotFloodTheLog)
{
    const Bytes bytes = {0, 0, 0, 1, 0x41, 1};
    const std::string dry = "!!!the buffer is popped faster than pushed, adjust the timer value, queue size: 0";
    Released released;
    BufferValve valve;
    valve.setReleaseCallback(released.callback());
    valve.setFrameRate(4); // 50 fps
    constexpr int kFrames = 45 * 60; // a minute at 45 fps
    const auto period = std::chrono::nanoseconds(1000000000 / 45);
    const Clock::time_point start = Clock::now();
    const std::string log = Testing::captureLog([&] {
        for (int n = 0; n < kFrames; ++n) {
            std::this_thread::sleep_until(start + n * period);
            AccessUnitBuffers unit = unitOf({bytesView(bytes)});
            ASSERT_EQ(valve.push(unit, static_cast<uint64_t>(n * period.count())), STATUS_OK) << n;
        }
        ASSERT_TRUE(released.waitFor(kFrames - 1));
        // A tick or two more finds the queue dry once the stream has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const size_t lines = Testing::occurrences(log, dry);
    EXPECT_GE(lines, 1u) << "the first dry tick is told";
    // The first, then one per 10 s that the run took.
    EXPECT_LE(lines, static_cast<size_t>(1 + seconds / 10)) << log;
}

// The encoder's frames arriving in bursts leave one frame period apart,
// each key frame whole, the order kept and none lost.
TEST(BufferValve, BurstsOfARealStreamLeaveAtTheFrameRate)
{
    const std::vector<Testing::EncodedFrame> frames = Testing::encodeH264(Testing::kSlicedX264, 50);
    ASSERT_EQ(frames.size(), 50u);

    Released released;
    BufferValve valve;
    valve.setReleaseCallback(released.callback());
    valve.setFrameRate(4); // 50 fps
    struct Sender : AccessUnitAssembler::Delegate {
        explicit Sender(BufferValve& v)
            : valve(v)
        { }
        int videoCodec() override { return 1; }
        void noteVideoSent(uint64_t) override { }
        StatusT sendVideo(AccessUnitBuffers& unit, uint64_t timestamp) override
        {
            refused += valve.push(unit, timestamp) != STATUS_OK;
            return STATUS_OK;
        }
        void requestInputFormat(unsigned) override { }
        BufferValve& valve;
        int refused = 0;
    } sender(valve);
    AccessUnitAssembler units(sender);

    // Three frames at once every 60 ms: 50 fps on average.
    for (size_t i = 0; i < frames.size(); ++i) {
        Fd fd = Testing::memfdHolding(frames[i].bytes);
        EXPECT_EQ(units.handleVideoData(fd, nullptr, 0, static_cast<unsigned>(frames[i].bytes.size()), frames[i].pts),
                  STATUS_OK);
        if (i % 3 == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // The last entry waits for a successor that never comes.
    ASSERT_TRUE(released.waitFor(frames.size() - 1));
    EXPECT_EQ(sender.refused, 0);
    const auto entries = released.entries();
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        EXPECT_EQ(entries[i].timestamp, frames[i].pts) << i;
        const std::vector<unsigned> types = Testing::h264UnitTypes(entries[i].bytes.data(), entries[i].bytes.size());
        if (frames[i].keyframe)
            EXPECT_EQ(types, (std::vector<unsigned>{7, 8, 5, 5, 5, 5})) << i;
        else
            EXPECT_EQ(types.size(), 4u) << i;
    }
    // Paced, not in bursts: the releases span at least the frame periods.
    EXPECT_GE(msBetween(entries.front().at, entries.back().at), static_cast<int64_t>(entries.size() - 1) * 20 - 25);
}

} // namespace
