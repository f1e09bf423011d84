#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "event/dispatcher_thread.h"
#include "event/event.h"
#include "event/event_hook.h"
#include "orvik/media_frame_limits.h"
#include "orvik/shared_buffer_view.h"
#include "util/log_rate_limit.h"
#include "util/status.h"

// Releases outgoing video access units at the stream's frame rate, however
// bursty their arrival, on its own thread "BufferValve". The owner sets the
// frame rate (a `FrameRateCode`, 0 to 15), pushes access units and sends
// each one in the release callback. A schedule starts when two units wait:
// the first leaves at once, the n-th (n - 1) frame periods later. A unit
// whose release time has passed is late, not early: it leaves at once, so
// after a stall (the machine's, or this program's) the backlog that came
// in the meantime goes out back to back until the valve has caught up with
// its schedule. The schedule keeps its times while the stream runs dry, but
// never falls more than kCatchUpMs behind, or further when the units' own
// frame times (timestamps in nanoseconds) show that the stream itself has
// fallen behind: the backlog a starved encoder sends when it catches up is
// late too. When units come sooner after their frame times than any before
// them, the schedule moves earlier by as much: one started by late units
// (an encoder's slow start) does not keep their lateness once the stream
// catches up. A unit that waits alone for two frame periods with no
// schedule running starts one by itself.
//
//   BufferValve valve;
//   valve.setReleaseCallback([](const uint8_t* data, int size, uint64_t ts) { send(data, size, ts); });
//   valve.setFrameRate(4);              // 50 fps
//   valve.push(accessUnit, timestampNs);
//   valve.drop();                       // streaming stopped
//
// Each queued entry is one buffer: a unit that is one mapped view (its
// parts back to back in one mapping) is queued without copying; any other
// unit is copied once into a vector of its own. A unit of the same frame
// time as the last queued one (a frame whose slices came in several
// pieces) is appended to that entry instead of taking a new one, as long as
// the frame stays within the largest encoded frame: pieces cost what one
// frame does. The queue is bounded in bytes as well as in entries; a unit
// past either bound is the one dropped, as when the queue is full.
class BufferValve : public DispatcherThread {
public:
    using ReleaseCallback = std::function<void(const uint8_t* data, int size, uint64_t timestamp)>;

    // At most this many entries wait for their release time (which bounds a
    // live stream's latency); a schedule starts at the second. Entries whose
    // time has passed are on their way out and do not count.
    static constexpr size_t kMaxQueued = 6;
    static constexpr size_t kMinQueuedToStart = 2;
    // Frame periods a unit waits alone for a second one.
    static constexpr uint32_t kLoneWaitPeriods = 2;
    // How far behind its schedule the valve catches up at least: longer
    // than most stalls of a loaded machine, and a bound on what a valve
    // whose thread is stuck holds (its frame rate's units of this time, and
    // kMaxQueued more) while units come on time. A stream whose units come
    // later than their frame times (an encoder starved for seconds) keeps
    // the slots of its lateness besides.
    static constexpr int64_t kCatchUpMs = 1000;
    // The bytes the queue holds at most, entries on their way out included:
    // three frames of the largest the road carries. An encoder's frames are
    // a small part of one (a 2160p key frame at the highest bitrate is a few
    // MB), so kMaxQueued of them fit many times over; frames at the bound
    // wait three deep instead of six, and a valve whose thread is stuck
    // holds no more than this however many units are due.
    static constexpr size_t kMaxQueuedBytes = 3 * size_t(kMaxVideoFrameBytes);

    BufferValve();
    ~BufferValve() override;

    // Any thread.
    void setFrameRate(int code);
    // STATUS_OK when queued; STATUS_FAILED when refused (no frame rate,
    // kMaxQueued entries waiting for their time, kMaxQueuedBytes held, a
    // frame longer than kMaxVideoFrameBytes, or no valid view), with an
    // error logged.
    StatusT push(AccessUnitBuffers& buffers, uint64_t timestamp);
    // Empties the queue and forgets the schedule and the frame rate. Returns
    // once a release in progress has finished, so the owner may then free
    // what the release callback uses.
    void drop();
    // Called on the valve's thread with the valve's lock held: it must not
    // call back into the valve.
    void setReleaseCallback(ReleaseCallback callback);

    // Entries held, those on their way out included, and their bytes.
    size_t queued();
    size_t queuedBytes();
    // Milliseconds after a schedule's start at which the entry following
    // `released` earlier ones leaves; 0 for a code outside 0 to 15.
    static int64_t releaseTimeMs(int code, uint32_t released);

private:
    struct Entry {
        std::vector<uint8_t> bytes;
        SharedBufferView mapped;
        uint64_t timestamp = 0;
        // Its arrival time less its frame time, in nanoseconds.
        int64_t delayNs = 0;
        const uint8_t* data() const { return mapped.valid() ? mapped.data() : bytes.data(); }
        size_t size() const { return mapped.valid() ? mapped.size() : bytes.size(); }
    };

    using TimePoint = std::chrono::steady_clock::time_point;

    // valve's thread
    void onTimer();
    void onKick();
    // With the lock held: releases the front entry when its time has come
    // (else waits for it) and arms the timer for the next one.
    void releaseNext(std::unique_lock<std::mutex>& lock);
    // The dispatcher's timers are measured with the coarse monotonic clock,
    // so one fires up to a step of it early or late: the timer is armed a
    // step before a slot, and releaseNext sleeps the rest, so that a unit
    // that comes in time leaves on its slot.
    static std::chrono::nanoseconds timerStep();
    void armFor(TimePoint slot, TimePoint now);

    // With the mutex held: milliseconds from the schedule's start to `at`,
    // and to the release of the entry `ahead` places behind the next one.
    int64_t elapsedMs(TimePoint at) const;
    int64_t releaseMs(size_t ahead) const;
    // With the mutex held: whether `adding` bytes fit both the frame they
    // join (of `frameBytes` so far) and the queue; logs and counts a unit
    // that does not.
    bool fitsByteBounds(size_t frameBytes, size_t adding, uint64_t timestamp);
    // Entries that wait for their release time.
    size_t waiting(TimePoint now) const;

    // With the mutex held: a unit's arrival time less its frame time (which
    // also keeps the least of them), and how much more than the least that
    // is.
    int64_t delayNs(uint64_t timestamp, TimePoint now);
    int64_t lagMs(int64_t delayNs) const;

    // Guards everything below; held while the release callback runs.
    std::mutex mMutex;
    std::deque<Entry> mQueue;
    // The bytes of the entries in mQueue.
    size_t mQueuedBytes = 0;
    // Units and pieces refused for the byte bounds since the valve was made.
    uint64_t mRefusedForBytes = 0;
    std::optional<std::chrono::steady_clock::time_point> mStart;
    uint32_t mReleased = 0;
    std::optional<int> mFrameRateCode;
    ReleaseCallback mReleaseCallback;
    // The smallest arrival time less frame time of the units pushed since
    // the last drop, in nanoseconds; the units' clock need not be the
    // valve's, as only differences count.
    std::optional<int64_t> mLeastDelayNs;
    // A push started a schedule, or came to one that had run dry: release
    // the front entry on the valve's thread when its time comes.
    bool mReleasePending = false;
    // The schedule's timer found the queue empty and is not armed: the
    // next push asks for a release.
    bool mDry = false;
    // A unit waits alone: arm the timer of its wait on the valve's thread.
    bool mLoneWaitPending = false;
    // drop() asked for the release timer to be removed; only the valve's
    // thread touches the timer, so that no caller waits on a tick that waits
    // on the lock.
    bool mCancelTimer = false;
    // Each line that a unit or a tick can repeat (a stream a little slower
    // than the frame rate runs dry at nearly every tick; a refusal comes with
    // every unit) is told once per interval, with the number held back.
    LogRateLimit mNoRateLogLimit;
    LogRateLimit mFullLogLimit;
    LogRateLimit mNoViewLogLimit;
    LogRateLimit mFrameBytesLogLimit;
    LogRateLimit mQueueBytesLogLimit;
    LogRateLimit mDryLogLimit;

    EventHook<BufferValve, void, Timer> mTimer;
    EventHook<BufferValve, void, Event> mKick;
};
