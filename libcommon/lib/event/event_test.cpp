/*
 * Checks events, timers, clocks, hooks and signal events against real loops running on
 * DispatcherThreads. The test thread arms or activates an event, or has the loop's own thread do
 * it through onLoop, then polls with waitUntil for what the handler recorded. Handlers run on the
 * loop's thread, so their results come back through atomics or under a mutex. Timing checks
 * compare a measured interval with a slack smaller than the delay they are meant to detect.
 */
#include "event/event.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "event/dispatcher_thread.h"
#include "event/event_hook.h"
#include "event/testing/loop_helpers.h"
#include "util/fd.h"
#include "util/os/signal.h"

namespace {

using namespace std::chrono;

using Testing::onLoop;
using Testing::waitUntil;

struct Counter : Event {
    using Event::Event;
    void onEvent() override { ++count; }
    // Atomic because the loop's thread increments it while the test thread polls it.
    std::atomic<int> count{0};
};

class Log {
public:
    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(what);
    }
    // Returns a copy, so the caller can compare the entries without holding the lock while
    // handlers may still be adding to them.
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mEntries;
};

} // namespace

TEST(Event, ActivationsBeforeTheLoopWakesRunOnce)
{
    // Declared before the events so that it is destroyed after them: an event's destructor still
    // deletes it from the dispatcher's base.
    DispatcherThread worker("events");
    Counter counter(&worker.dispatcher());
    // Hold the loop busy so the three activations land before it serves any.
    std::atomic<bool> release{false};
    struct Blocker : Event {
        Blocker(Dispatcher* d, std::atomic<bool>& r)
            : Event(d),
              release(r)
        { }
        void onEvent() override
        {
            while (!release)
                std::this_thread::sleep_for(milliseconds(1));
        }
        std::atomic<bool>& release;
    } blocker(&worker.dispatcher(), release);
    blocker.activate();
    // Gives the loop time to enter the blocker's handler before the activations are made.
    std::this_thread::sleep_for(milliseconds(20));
    // Joined before the release, so all three activations have been made while the loop is still
    // held. The first queues the event and the other two find it already queued.
    std::thread([&] {
        counter.activate();
        counter.activate();
        counter.activate();
    }).join();
    release = true;
    waitUntil([&] { return counter.count > 0; });
    // The wait above ends at the first run; this pause leaves time for a wrongly repeated one to
    // show in the count.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(counter.count.load(), 1);
}

TEST(Event, TimersFireInOrderOfTheirTimeouts)
{
    DispatcherThread worker("timers");
    Log log;
    struct Named : Timer {
        Named(Dispatcher* d, Log& l, std::string n)
            : Timer(d),
              log(l),
              name(std::move(n))
        { }
        void onEvent() override { log.add(name); }
        Log& log;
        std::string name;
    };
    Named late(&worker.dispatcher(), log, "late"), early(&worker.dispatcher(), log, "early"),
        replaced(&worker.dispatcher(), log, "replaced");
    // Armed out of order on purpose: the due times are 60, 20 and, after the restart, 100 ms,
    // which gives early, late, replaced. Had the 10 ms arm survived, "replaced" would come first.
    late.start(int64_t{60000});
    early.start(int64_t{20000});
    replaced.start(int64_t{10000});
    replaced.start(int64_t{100000}); // starting a pending timer replaces its timeout
    waitUntil([&] { return log.entries().size() == 3; });
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"early", "late", "replaced"}));
}

TEST(Event, TimerStartSplitsMicroseconds)
{
    DispatcherThread worker("timers");
    struct Armed : Timer {
        using Timer::Timer;
        // Time left until the armed expiry, in microseconds.
        int64_t left()
        {
            timeval expiry{}, now{};
            // libevent reports the expiry as wall-clock time, which is why it is compared with
            // gettimeofday and not with a steady clock.
            event_pending(raw(), EV_TIMEOUT, &expiry);
            gettimeofday(&now, nullptr);
            return (expiry.tv_sec - now.tv_sec) * int64_t{1000000} + (expiry.tv_usec - now.tv_usec);
        }
    } timer(&worker.dispatcher());
    timer.start(int64_t{2500000});
    EXPECT_TRUE(timer.pending());
    // 2 s and 500 000 us, less what passed since (far below 100 ms).
    const int64_t left = timer.left();
    // The upper bound leaves 20 ms for the conversion between clocks. The lower bound of 2400000
    // catches a lost part: seconds alone would leave at most 2000000, microseconds alone 500000.
    EXPECT_LE(left, 2500000 + 20000);
    EXPECT_GT(left, 2500000 - 100000);
    timer.disable();
    EXPECT_FALSE(timer.pending());
}

TEST(Event, WithoutADispatcherDescriptorAndSignalEventsAreOnAtOnce)
{
    DispatcherThread worker("events");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    const struct {
        const char* what;
        // Makes the event for the given dispatcher; null selects that of the calling thread, so
        // such a call has to run on a framework thread.
        std::function<std::unique_ptr<Event_>(Dispatcher*)> make;
    } cases[] = {
        {"fd", [&](Dispatcher* d) { return std::make_unique<FdEvent>(a.get(), EV_READ, d); }},
        {"signal", [](Dispatcher* d) { return std::make_unique<SigEvent>(SIGUSR2, d); }},
    };
    for (const auto& c : cases) {
        // Made on the worker's own thread: the current thread's dispatcher.
        onLoop(worker, [&] { EXPECT_TRUE(c.make(nullptr)->pending()) << c.what; });
        // The loop is running here too, so being off comes from passing a dispatcher and not from
        // an idle loop.
        EXPECT_FALSE(c.make(&worker.dispatcher())->pending()) << c.what;
    }
}

// How far a timer may fire from its due time on a loaded machine: below the
// 50 and 80 ms by which the faults below made every firing late.
constexpr milliseconds kTimerSlack{30};

TEST(Event, ClockKeepsItsPeriodWhateverItsHandlerTakes)
{
    DispatcherThread worker("clock");
    struct Tick {
        void tick()
        {
            // Armed again before the handler runs, so the handler's own time
            // does not stretch the period.
            armedDuringHandler = armedDuringHandler && clock->pending();
            {
                std::lock_guard<std::mutex> lock(mutex);
                times.push_back(steady_clock::now());
            }
            // Long enough to stand out: re-arming after the handler would space the ticks 280 ms
            // apart instead of 200, well past the 30 ms slack.
            std::this_thread::sleep_for(milliseconds(80));
            ++count;
        }
        // Set after the hook is built, because the hook's constructor needs the owner's address
        // first; it must be set before the clock starts, as tick() uses it.
        Clock* clock = nullptr;
        bool armedDuringHandler = true;
        std::mutex mutex;
        std::vector<steady_clock::time_point> times;
        std::atomic<int> count{0};
    } tick;
    EventHook<Tick, void, Clock> clock(&tick, &Tick::tick, &worker.dispatcher());
    tick.clock = &clock;
    const auto started = steady_clock::now();
    onLoop(worker, [&] { clock.start(timeval{0, 200000}); });
    ASSERT_TRUE(waitUntil([&] { return tick.count >= 5; }));
    // Run on the loop's own thread, so the clock is not switched off in the middle of a handler.
    onLoop(worker, [&] { clock.disable(); });
    EXPECT_TRUE(tick.armedDuringHandler);

    // A busy machine can delay one tick, but the fault stretched every period
    // by the handler's 80 ms: the median interval tells the two apart.
    std::lock_guard<std::mutex> lock(tick.mutex);
    std::vector<milliseconds> intervals;
    auto previous = started;
    for (const auto& time : tick.times) {
        intervals.push_back(duration_cast<milliseconds>(time - previous));
        previous = time;
    }
    std::sort(intervals.begin(), intervals.end());
    // With five ticks this is the third smallest interval, so one or two delayed ticks do not
    // decide the result.
    const auto median = intervals[intervals.size() / 2];
    EXPECT_LE(abs(median - milliseconds(200)).count(), kTimerSlack.count())
        << "median tick interval " << median.count() << " ms";
}

TEST(Event, TimerFiresOnTimeAfterASlowCallback)
{
    struct Stamped : Timer {
        using Timer::Timer;
        void onEvent() override
        {
            // Written before done is set, so a thread that sees done can read this plain field.
            fired = steady_clock::now();
            done = true;
        }
        steady_clock::time_point fired;
        std::atomic<bool> done{false};
    };
    // A 50 ms callback runs right after the timer was armed, on the timer's
    // own loop, whether the timer was armed from that loop or from another
    // thread while the callback ran.
    // Scheduling noise on a busy machine only ever makes a timer later, while
    // the fault made every attempt late by the callback's 50 ms: the best of
    // ten attempts must be on time.
    for (const bool fromLoop : {true, false}) {
        // Starts far from the 100 ms target, so the first attempt replaces it. The loop below ends
        // early once an attempt lands within the slack.
        milliseconds best = milliseconds::max();
        for (int attempt = 0; attempt < 10 && abs(best - milliseconds(100)) > kTimerSlack; ++attempt) {
            DispatcherThread worker("timers");
            Stamped timer(&worker.dispatcher());
            steady_clock::time_point armed;
            std::atomic<bool> slowRunning{false};
            // Holds the callback open until the test thread has armed the timer, so that the
            // arming falls inside the callback even if that thread is slow to wake.
            std::atomic<bool> armedOutside{false};
            struct Slow : Event {
                using Event::Event;
                void onEvent() override { body(); }
                std::function<void()> body;
            } slow(&worker.dispatcher());
            slow.body = [&] {
                if (fromLoop) {
                    armed = steady_clock::now();
                    timer.start(int64_t{100000});
                }
                slowRunning = true;
                std::this_thread::sleep_for(milliseconds(50));
                if (!fromLoop) {
                    EXPECT_TRUE(waitUntil([&] { return armedOutside.load(); }));
                }
            };
            slow.activate();
            if (!fromLoop) {
                ASSERT_TRUE(waitUntil([&] { return slowRunning.load(); }));
                armed = steady_clock::now();
                timer.start(int64_t{100000});
                armedOutside = true;
            }
            ASSERT_TRUE(waitUntil([&] { return timer.done.load(); }));
            const auto after = duration_cast<milliseconds>(timer.fired - armed);
            // Keeps the attempt closest to 100 ms on either side. A timer delayed by the whole
            // callback would fire after about 150 ms and miss the slack by 20 ms.
            if (abs(after - milliseconds(100)) < abs(best - milliseconds(100)))
                best = after;
        }
        EXPECT_LE(abs(best - milliseconds(100)).count(), kTimerSlack.count())
            << (fromLoop ? "armed on the loop" : "armed from another thread") << ": fired after " << best.count()
            << " ms";
    }
}

TEST(Event, ReadinessCallsReadableThenWritableNotOnEvent)
{
    DispatcherThread worker("fds");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    // One unread byte makes the other end readable, and its empty send buffer makes it writable,
    // so a single callback can report both conditions.
    ASSERT_EQ(write(b.get(), "x", 1), 1);
    Log log;
    struct Both : FdEvent {
        Both(int fd, Dispatcher* d, Log& l)
            : FdEvent(fd, EV_READ | EV_WRITE, d),
              log(l)
        { }
        void onReadable() override { log.add("readable"); }
        void onWritable() override
        {
            log.add("writable");
            // The event is persistent and the byte is never read, so without this the loop would
            // go on reporting both and the log would grow past two entries.
            disable();
        }
        void onEvent() override { log.add("event"); }
        Log& log;
    } both(a.get(), &worker.dispatcher(), log);
    EXPECT_FALSE(both.pending()); // with a dispatcher: off until enabled
    both.enable();
    waitUntil([&] { return log.entries().size() >= 2; });
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"readable", "writable"}));
}

TEST(Event, EventHookCallsItsOwnerOnTheDispatcherThread)
{
    DispatcherThread worker("hook");
    struct Owner {
        virtual ~Owner() = default;
        virtual int work() { return ++calls; }
        std::atomic<int> calls{0};
    };
    struct Derived : Owner {
        int work() override { return calls += 10; }
    } owner;
    // The member pointer names the base class and its int result is discarded. One call leaves 10
    // through Derived but would leave 1 through Owner::work.
    EventHook<Owner, int, Event> hook(&owner, &Owner::work, &worker.dispatcher());
    hook.activate();
    waitUntil([&] { return owner.calls > 0; });
    EXPECT_EQ(owner.calls.load(), 10); // virtual members are called virtually
}

TEST(SigEvent, RunsOnTheOneThreadWhereTheSignalIsUnblocked)
{
    ASSERT_EQ(blockSignal(SIGINT), 0); // inherited by the threads below
    DispatcherThread other("other");
    DispatcherThread service("service");
    struct Interrupt : SigEvent {
        Interrupt(Dispatcher* d)
            : SigEvent(SIGINT, d)
        { }
        void onEvent() override
        {
            // Linux thread names take at most 15 characters and a terminator.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            where = name;
            // Raised last, so the test thread can read the name once it sees the count change.
            ++count;
        }
        std::string where;
        std::atomic<int> count{0};
    } interrupt(&service.dispatcher());
    EXPECT_FALSE(interrupt.pending());
    onLoop(service, [&] {
        // Enabled before unblocking: the default action of SIGINT ends the process, so libevent's
        // handler has to be installed before the signal can be delivered.
        interrupt.enable();
        unblockSignal(SIGINT);
    });
    // Sent to the process, so the kernel picks a thread that does not block it. The handler then
    // wakes the loop, and onEvent runs there as ordinary code, not in signal context.
    kill(getpid(), SIGINT);
    waitUntil([&] { return interrupt.count > 0; });
    EXPECT_EQ(interrupt.count.load(), 1);
    EXPECT_EQ(interrupt.where, "service");
    interrupt.disable();
    onLoop(service, [] { blockSignal(SIGINT); });
}
