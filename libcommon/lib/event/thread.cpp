/*
 * Runs a Dispatcher's loop on a thread of its own and keeps the state that starting and stopping
 * agree on. start() launches threadMain and waits on the condition until the state leaves
 * kCreated; the body or notifyStarted() makes that change. To end it, requestStop() claims the
 * stop, the caller breaks the loop, and join() waits for the body and stores kStopped.
 */
#include "event/thread.h"

#include <cstring>
#include <pthread.h>

#include "util/log.h"

namespace {
thread_local Thread* tCurrent = nullptr;

void nameThread(pthread_t thread, const char* name)
{
    const int error = pthread_setname_np(thread, name);
    if (error != 0)
        LOG_ERROR << "Failed to set thread name: " << name << ": " << strerror(error);
}

} // namespace

Thread::Thread()
    : mDispatcher(new Dispatcher)
{ }

Thread::~Thread()
{
    // Derived parts are already gone here, so a subclass whose body uses its own members has to
    // join in its own destructor.
    join();
    delete mDispatcher;
    mDispatcher = nullptr;
    if (mThread.joinable())
        std::terminate();
}

Thread* Thread::current()
{
    return tCurrent;
}

void Thread::makeCurrent(Thread* thread)
{
    tCurrent = thread;
}

void Thread::run()
{
    mDispatcher->run();
}

void Thread::threadMain(Thread* thread, bool reportsItself, std::string name)
{
    // The body names its own thread before anything else runs on it: naming it
    // from the starter could find a short-lived body already ended.
    if (!name.empty())
        nameThread(pthread_self(), name.c_str());
    tCurrent = thread;
    // Runs before the state changes below, so for a body that doesn't report itself, what onStart
    // sets is in place when start() returns.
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
    if (name)
        mName = name;
    // Assigning to a joinable std::thread terminates: starting twice is a bug.
    mThread = std::thread(&Thread::threadMain, this, reportsItself, std::string(name ? name : ""));
    std::unique_lock<std::mutex> lock(mMutex);
    mCondition.wait(lock, [this] { return mState >= kRunning; });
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
    // Waits out a start still in progress; after that the first caller finds kRunning and gets
    // true, a later one false.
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
    // Waiting releases the mutex, which a body still starting needs to report itself running.
    mCondition.wait(lock, [this] { return mState > kCreated; });
    if (mState == kStopped || !mThread.joinable())
        return;
    mThread.join();
    mState = kStopped;
}

void Thread::setName(const char* name)
{
    if (mThread.joinable())
        nameThread(mThread.native_handle(), name);
    else
        pthread_setname_np(pthread_self(), name);
    mName = name;
}
