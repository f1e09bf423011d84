/*
 * Exercises the start and stop handshake on real threads: plain Thread subclasses,
 * DispatcherThread and MainThread. Callbacks and exit handlers record in atomics what they saw,
 * such as the kernel thread id and the framework Thread they ran in, for the test to compare
 * afterwards. Names are read back from /proc, so what is checked is the name the kernel holds. Two
 * tests guard against a hang, one by breaking the loop from outside, one by ending the process.
 */
#include "event/dispatcher_thread.h"
#include "event/main_thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "util/testing/log_capture.h"

namespace {

std::string threadNameOf(pid_t tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

pid_t currentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Records on which thread, and in which framework Thread, its callback ran.
class WhereEvent : public Event {
public:
    using Event::Event;
    void onEvent() override
    {
        tid = currentTid();
        thread = Thread::current();
        // Counted last, so a waiter that sees the run also sees the tid and thread stored before
        // it.
        ++runs;
    }
    std::atomic<pid_t> tid{0};
    std::atomic<Thread*> thread{nullptr};
    std::atomic<int> runs{0};
};

void waitFor(const std::atomic<int>& value, int wanted)
{
    // Gives up after 5000 tries of a millisecond each without saying so, so a caller that cares
    // checks the value.
    for (int i = 0; i < 5000 && value.load() < wanted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

TEST(Thread, StartReturnsOnceTheThreadRunsAndIsNamed)
{
    // A thread that reports itself is running only when it says so; any
    // other thread as soon as its body starts.
    class Worker : public Thread {
    public:
        explicit Worker(bool reportsItself)
            : reportsItself(reportsItself)
        { }
        ~Worker() override
        {
            // Set before joining: run() loops until it sees finish, and the join has to come while
            // the members it reads still exist.
            finish = true;
            join();
        }
        const bool reportsItself;
        std::atomic<bool> reported{false};
        std::atomic<bool> finish{false};
        std::atomic<pid_t> tid{0};
        std::atomic<Thread*> current{nullptr};

    protected:
        void onStart() override
        {
            tid = currentTid();
            current = Thread::current();
        }
        void run() override
        {
            if (reportsItself) {
                // Leaves time for a start() that doesn't wait for the report to return early,
                // which reported would then show as false.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reported = true;
                notifyStarted();
            }
            while (!finish)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (bool reportsItself : {true, false}) {
        Worker worker(reportsItself);
        worker.start("worker", reportsItself);
        EXPECT_EQ(worker.state(), Thread::kRunning) << reportsItself;
        // True for the self-reporting worker, whose flag is set before notifyStarted(); the other
        // never sets it.
        EXPECT_EQ(worker.reported.load(), reportsItself);
        EXPECT_EQ(worker.current.load(), &worker);
        EXPECT_EQ(threadNameOf(worker.tid.load()), "worker");
    }
}

TEST(DispatcherThread, WorkFromOtherThreadsRunsOnTheNamedThread)
{
    DispatcherThread worker("videoEvents");
    WhereEvent event(&worker.dispatcher());
    // Joined at once: the activation comes from a third thread, neither the worker nor the test's.
    std::thread([&] { event.activate(); }).join();
    waitFor(event.runs, 1);
    ASSERT_EQ(event.runs.load(), 1);
    EXPECT_NE(event.tid.load(), currentTid());
    EXPECT_EQ(threadNameOf(event.tid.load()), "videoEvents");
    EXPECT_EQ(event.thread.load(), &worker);
    EXPECT_EQ(worker.name(), "videoEvents");
}

TEST(DispatcherThread, DestructionStopsTheLoopAndRunsOnExitOnTheThread)
{
    std::atomic<pid_t> exitTid{0};
    std::atomic<pid_t> loopTid{0};
    {
        DispatcherThread worker("service", [&] { exitTid = currentTid(); });
        WhereEvent event(&worker.dispatcher());
        event.activate();
        waitFor(event.runs, 1);
        loopTid = event.tid.load();
        EXPECT_EQ(worker.state(), Thread::kRunning);
    }
    EXPECT_NE(exitTid.load(), 0);
    EXPECT_EQ(exitTid.load(), loopTid.load());
}

TEST(DispatcherThread, RequestStopOnlyOnce)
{
    DispatcherThread worker("status");
    EXPECT_TRUE(worker.requestStop());
    EXPECT_FALSE(worker.requestStop());
    // requestStop() only changes the state; the loop needs breaking before the join can finish.
    worker.dispatcher().breakLoop();
    worker.join();
    EXPECT_EQ(worker.state(), Thread::kStopped);
}

TEST(MainThread, RunsItsLoopOnTheCallingThread)
{
    MainThread main;
    EXPECT_EQ(Thread::current(), &main);
    WhereEvent event; // no dispatcher: the current thread's
    event.activate();
    // Needs its own thread because run() keeps this one busy until the stop, which waits for the
    // event to have run.
    std::thread stopper([&] {
        waitFor(event.runs, 1);
        main.stop();
    });
    main.run();
    stopper.join();
    EXPECT_EQ(event.tid.load(), currentTid());
}

TEST(MainThread, StopBeforeRunEndsTheLoopOnItsFirstPass)
{
    MainThread main;
    std::thread([&] { main.stop(); }).join();
    // Should the stop be lost, the loop would run for ever: break it from
    // outside after ten seconds so that the test fails instead of hanging; a
    // loop that ends by itself ends long before that, however loaded the
    // machine.
    std::atomic<bool> returned{false};
    std::thread rescue([&] {
        for (int i = 0; i < 10000 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Entered with returned still false only if run() is stuck; it then breaks the loop every
        // 10 ms until run() returns.
        while (!returned) {
            main.dispatcher().breakLoop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    main.run();
    const auto took = std::chrono::steady_clock::now() - started;
    returned = true;
    rescue.join();
    // The rescue holds off for about ten seconds, so a time under five shows the stop itself ended
    // the loop.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Thread, ShortLivedNamedThreadsAreNamedWithoutAFailure)
{
    // Bodies that end at once: naming them from outside could come too late.
    class Brief : public Thread {
    public:
        ~Brief() override { join(); }
        std::string nameSeen;

    protected:
        void run() override { nameSeen = threadNameOf(currentTid()); }
    };
    const std::string out = Testing::captureLog([] {
        for (int i = 0; i < 50; ++i) {
            Brief brief;
            brief.start("brief", false);
            brief.join();
            // Read after join(), so the body's write to nameSeen is complete.
            EXPECT_EQ(brief.nameSeen, "brief");
            EXPECT_EQ(brief.name(), "brief");
        }
    });
    EXPECT_EQ(out.find("Failed to set thread name"), std::string::npos) << out;
}

TEST(DispatcherThread, StateIsReadableFromTheExitHandler)
{
    // join() holds the thread's mutex while the exit handler runs.
    std::atomic<int> seen{-1};
    std::atomic<bool> destroyed{false};
    std::thread owner([&] {
        DispatcherThread* worker = nullptr;
        // The handler captures the pointer by reference and reads it when it runs, during the
        // delete, by which time it is set.
        worker = new DispatcherThread("exit", [&] { seen = worker->state(); });
        delete worker;
        destroyed = true;
    });
    for (int i = 0; i < 5000 && !destroyed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!destroyed) {
        // A deadlocked thread cannot be joined: end the test binary loudly.
        fprintf(stderr, "DispatcherThread destruction deadlocked reading its state from the exit handler\n");
        std::_Exit(1);
    }
    owner.join();
    // join() stores kStopped only once the body has ended, so a handler running on that thread
    // still sees kStopping.
    EXPECT_EQ(seen.load(), Thread::kStopping);
}
