// A thread of the ZARP client that calls one step at a period until it is
// stopped. Stopping wakes it at once (no sleep runs out first) and joins it,
// so nothing the step uses is freed under it. A counter, when given, tells
// how many such threads are alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zarp {

class ClientThread {
 public:
  ClientThread() = default;
  ~ClientThread() { stop(); }
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  // Stops a running thread first. The step runs at once, then every period.
  void start(std::chrono::microseconds period, std::function<void()> step, std::atomic<int>* alive = nullptr);
  // Wakes and joins the thread; from the thread itself it only asks it to end.
  void stop();
  bool running();

 private:
  void run(std::chrono::microseconds period, std::function<void()> step, std::atomic<int>* alive);

  std::mutex mutex_;  // guards stopping_ and thread_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zarp
