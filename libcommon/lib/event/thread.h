#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "event/dispatcher.h"

// A thread with its own Dispatcher and a start/stop handshake.
class Thread {
public:
    enum State { kCreated = 0, kRunning = 1, kStopping = 2, kStopped = 3 };

    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread and returns once it reports running, named when a
    // name is given. A thread that reports itself calls notifyStarted() when
    // it is ready (a DispatcherThread from its loop's first pass); otherwise
    // it counts as running as soon as its body starts.
    void start(const char* name, bool reportsItself);
    void notifyStarted();
    // True when this call moved the thread from running to stopping; the
    // caller then breaks its loop.
    bool requestStop();
    void join();
    void setName(const char* name);

    Dispatcher& dispatcher() { return *mDispatcher; }
    const std::string& name() const { return mName; }
    // Reads without the mutex, so it is safe from onStop and an exit handler
    // (join holds the mutex while it waits for the body).
    int state() const { return mState.load(); }

    // The framework Thread whose body runs on the calling thread, or null.
    static Thread* current();

protected:
    // Makes this object the current Thread of the calling thread (for a
    // Thread that runs on a thread it did not start, such as main).
    static void makeCurrent(Thread* thread);

    virtual void onStart() { }
    virtual void run();
    virtual void onStop() { }

private:
    static void threadMain(Thread* thread, bool reportsItself, std::string name);

    Dispatcher* mDispatcher;
    std::mutex mMutex;
    std::condition_variable mCondition;
    // Written under the mutex.
    std::atomic<int> mState{kCreated};
    std::string mName;
    std::thread mThread;
};
