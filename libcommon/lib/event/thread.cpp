#include "event/thread.h"

#include <cstring>
#include <pthread.h>

#include "util/log.h"

namespace {
thread_local Thread* tCurrent = nullptr;
}

Thread::Thread() : mDispatcher(new Dispatcher) {}

Thread::~Thread()
{
    join();
    delete mDispatcher;
    mDispatcher = nullptr;
    if (mThread.joinable())
        std::terminate();
}

Thread* Thread::current() { return tCurrent; }

void Thread::makeCurrent(Thread* thread) { tCurrent = thread; }

void Thread::run() { mDispatcher->run(); }

void Thread::threadMain(Thread* thread, bool reportsItself)
{
    tCurrent = thread;
    thread->onStart();
    if (!reportsItself) {
        std::lock_guard<std::mutex> lock(thread->mMutex);
        thread->mState = kRunning;
        thread->mCondition.notify_one();
    }
    thread->run();
    thread->onStop();
    tCurrent = nullptr;
}

void Thread::start(const char* name, bool reportsItself)
{
    // Assigning to a joinable std::thread terminates: starting twice is a bug.
    mThread = std::thread(&Thread::threadMain, this, reportsItself);
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return mState >= kRunning; });
    }
    if (name)
        setName(name);
}

void Thread::notifyStarted()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == kCreated) {
        mState = kRunning;
        mCondition.notify_one();
    }
}

bool Thread::requestStop()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mCondition.wait(lock, [this] { return mState > kCreated; });
    if (mState != kRunning)
        return false;
    mState = kStopping;
    return true;
}

void Thread::join()
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mThread.joinable() && mState == kCreated)
        return; // never started: nothing will ever report running
    mCondition.wait(lock, [this] { return mState > kCreated; });
    if (mState == kStopped || !mThread.joinable())
        return;
    mThread.join();
    mState = kStopped;
}

int Thread::state()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mState;
}

void Thread::setName(const char* name)
{
    if (mThread.joinable()) {
        const int error = pthread_setname_np(mThread.native_handle(), name);
        if (error != 0)
            LOG_ERROR << "Failed to set thread name: " << name << ": " << strerror(error);
    } else {
        pthread_setname_np(pthread_self(), name);
    }
    mName = name;
}
