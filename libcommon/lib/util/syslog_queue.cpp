#include "util/syslog_queue.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

namespace Syslog {

namespace {

// About a minute of the audio services' two lines per block: room for a
// syslog that stalls for a while, bounded for one that never comes back.
constexpr std::size_t kMaxQueued = 8192;
constexpr auto kDrainWait = std::chrono::seconds(5);
// After a batch the writer gathers what follows for this long before it
// writes again, without being woken for each record: the audio services log
// two records a block, and a wake-up per block of a thread that then sleeps
// again costs them more than the records' sends. Syslog stamps records to
// the second, and a drain or a critical record cuts the wait short.
constexpr auto kGatherWindow = std::chrono::milliseconds(50);
// A burst this large wakes the writer at once, long before the bound.
constexpr std::size_t kWakeAt = kMaxQueued / 8;

struct Record {
    int priority;
    std::string text;
};

class Writer {
public:
    void queue(int priority, const char* text, std::size_t length)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mDirect || (!mStarted && !start())) {
            lock.unlock();
            syslog(priority, "%.*s", static_cast<int>(length), text);
            return;
        }
        if (mRecords.size() >= kMaxQueued) {
            ++mDropped;
            ++mDroppedTotal;
            return;
        }
        mRecords.push_back(Record{priority, std::string(text, length)});
        // Only the first record after the writer went idle pays a wake-up,
        // and a burst that should not wait for the gathering to end.
        const bool wake = mIdle || mRecords.size() == kWakeAt;
        mIdle = false;
        lock.unlock();
        if (wake)
            mWake.notify_one();
    }

    bool drain()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mStarted)
            return true;
        if (!mRecords.empty()) {
            mFlush = true;
            mWake.notify_one();
        }
        return mDrained.wait_for(lock, kDrainWait, [this] { return mRecords.empty() && !mWriting; });
    }

    std::size_t dropped()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDroppedTotal;
    }

    // fork(): the child has no writer thread, and the mutex is taken across
    // the fork so that the child's copy is in a known state.
    void beforeFork() { mMutex.lock(); }
    void afterForkInParent() { mMutex.unlock(); }
    void afterForkInChild()
    {
        mDirect = true;
        mRecords.clear();
        mMutex.unlock();
    }

private:
    // Under mMutex. The writer takes no signal: the programs direct SIGINT
    // to one thread of their own, and a thread started from that one would
    // otherwise inherit its open mask.
    bool start()
    {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t thread;
        const bool started = pthread_create(&thread, nullptr, &Writer::run, this) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!started)
            return false;
        pthread_detach(thread);
        mStarted = true;
        std::atexit([] { (void)drainRecords(); });
        return true;
    }

    static void* run(void* self)
    {
        pthread_setname_np(pthread_self(), "syslog");
        static_cast<Writer*>(self)->loop();
        return nullptr;
    }

    void loop()
    {
        std::vector<Record> batch;
        std::unique_lock<std::mutex> lock(mMutex);
        bool wrote = false;
        for (;;) {
            mWriting = false;
            mDrained.notify_all();
            if (wrote) {
                mWake.wait_for(lock, kGatherWindow, [this] { return mFlush || mRecords.size() >= kWakeAt; });
                wrote = false;
            }
            while (mRecords.empty()) {
                mIdle = true;
                mWake.wait(lock);
            }
            mFlush = false;
            batch.swap(mRecords);
            const std::size_t dropped = std::exchange(mDropped, 0);
            mWriting = true;
            lock.unlock();
            for (const Record& record : batch)
                syslog(record.priority, "%s", record.text.c_str());
            if (dropped != 0)
                syslog(LOG_WARNING, "log: %zu records dropped while syslog was behind\n", dropped);
            batch.clear();
            wrote = true;
            lock.lock();
        }
    }

    std::mutex mMutex; // guards every field below
    std::condition_variable mWake;
    std::condition_variable mDrained;
    std::vector<Record> mRecords;
    bool mStarted = false;
    bool mDirect = false;
    bool mIdle = false;
    bool mWriting = false;
    bool mFlush = false; // a drain waits: write what is queued now
    std::size_t mDropped = 0;
    std::size_t mDroppedTotal = 0;
};

// Never destroyed: threads may log while the process exits.
Writer& writer()
{
    static Writer* const instance = [] {
        auto* made = new Writer;
        pthread_atfork([] { writer().beforeFork(); }, [] { writer().afterForkInParent(); },
                       [] { writer().afterForkInChild(); });
        return made;
    }();
    return *instance;
}

} // namespace

void queueRecord(int priority, const char* text, std::size_t length)
{
    writer().queue(priority, text, length);
}

bool drainRecords()
{
    return writer().drain();
}

std::size_t droppedRecords()
{
    return writer().dropped();
}

} // namespace Syslog
