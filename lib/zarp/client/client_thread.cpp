/*
 * Runs a step on its own thread: start() launches the loop, and stop() sets the flag under the
 * shared mutex, wakes the wait and joins.
 */
#include "zarp/client/client_thread.h"

namespace zarp {

void ClientThread::start(std::chrono::microseconds period, std::function<void()> step, std::atomic<int>* alive) {
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  // Counted before the thread exists, so the count already includes it when start() returns.
  if (alive) alive->fetch_add(1);
  thread_ = std::thread(&ClientThread::run, this, period, std::move(step), alive);
}

void ClientThread::run(std::chrono::microseconds period, std::function<void()> step, std::atomic<int>* alive) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Unlocked during the step, so stop() can set the flag while a step is running.
    lock.unlock();
    step();
    lock.lock();
    wake_.wait_for(lock, period, [this] { return stopping_; });
  }
  if (alive) alive->fetch_sub(1);
}

void ClientThread::stop() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) return;  // it ends after this step
    ending = std::move(thread_);
  }
  wake_.notify_all();
  // Joined outside the lock, because run() must retake the mutex to see the flag and leave.
  ending.join();
}

bool ClientThread::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && !stopping_;
}

}  // namespace zarp
