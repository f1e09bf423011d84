// Decides whether the link to the peer is alive. On a thread of its own it
// compares the endpoint's last receive and send times with three intervals:
// silence beyond the connection time-out makes the connection inactive;
// while active, a heartbeat goes out whenever nothing was sent for the
// heartbeat interval; while inactive, a new connection attempt (a time sync)
// starts at most once per new-connection interval. Only what arrives keeps
// an active link alive: a time sync that fails on a link that is still
// receiving leaves it up, is logged and is tried again after the
// new-connection interval, doubling with each failure in a row. Silence
// counts only while the watchdog runs: a tick held up (a stall of this
// process or of the whole machine, which holds the receive path too) does
// not take the time it was held for the peer's silence, since what the
// peer sent meanwhile still waits to be read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "util/log_rate_limit.h"

namespace zarp {

struct ConnectionTiming {
  uint64_t connectionTimeoutMs = 3000;
  uint64_t heartbeatIntervalMs = 700;
  uint64_t reconnectIntervalMs = 1000;
};

// The longest wait before a failed time sync on a live link is tried again.
constexpr int64_t kLiveSyncRetryMaxMs = 32000;

// The endpoint's five operations the watchdog reaches it through.
struct WatchDogCallbacks {
  std::function<void()> beginNewConnection;
  std::function<void()> sendHeartbeat;
  std::function<void(bool)> connectionActiveChanged;
  std::function<void()> refreshLastReceiveTime;
  std::function<void()> refreshLastSendTime;
};

class ConnectionWatchDog {
 public:
  ConnectionWatchDog() = default;
  // The thread starts with start(), once the owner holds the watchdog; the
  // endpoint must outlive the watchdog.
  ConnectionWatchDog(const ConnectionTiming& timing, bool mayBeginNewConnections, int64_t lastReceiveMs,
                     int64_t lastSendMs, WatchDogCallbacks callbacks, void* endpoint);
  virtual ~ConnectionWatchDog();

  void start();
  // Ends the thread and waits for it; idempotent, not from the thread.
  void stop();

  void tick();
  void tickAccessPointLiveConn();
  void newConnectionAttemptComplete(bool active);
  bool isConnectionActive() const { return connectionActive_.load(); }
  uint8_t connectionActive() const { return connectionActive_.load() ? 1 : 0; }
  // Set by the refresh callbacks.
  void setLastReceiveTime(int64_t ms) { lastReceiveTime_.store(ms); }
  void setLastSendTime(int64_t ms) { lastSendTime_.store(ms); }
  int32_t halfPeriodMs() const { return halfPeriod_; }
  // How long ticks were held, all told: the time by which a silent peer's
  // "down" may come later than its time-out.
  int64_t heldMs() const { return totalHeld_.load(); }
  bool attemptInProgress() const { return attemptInProgress_.load(); }

 private:
  void updateConnectionActiveValue(bool old);
  void run();
  // With the mutex held: whether something arrived within the time-out,
  // the time the watchdog was held since then not counted.
  bool receiving(int64_t now) const;
  // With the mutex held, at each tick: adds a hold of the thread (a tick
  // that comes more than half the shortest interval after the one before)
  // to the held time since the last receive, which a new receive clears.
  void noteHold(int64_t now);

  std::atomic<bool> connectionActive_{false};
  std::atomic<int64_t> lastReceiveTime_{0};
  std::atomic<int64_t> lastSendTime_{0};
  WatchDogCallbacks callbacks_;
  std::atomic<bool> attemptInProgress_{false};
  std::mutex mutex_;  // serialises ticks and attempt completions
  void* endpoint_ = nullptr;
  int32_t halfPeriod_ = 0;
  int64_t connectionTimeout_ = 0;
  int64_t heartbeatInterval_ = 0;
  int64_t newConnectionInterval_ = 0;
  bool mayBeginNewConnections_ = false;
  int64_t lastAttemptTime_ = 0;
  // An attempt comes every interval while the link is down: its lines are
  // told once per log interval.
  LogRateLimit connectingLogLimit_;
  LogRateLimit syncFailedLogLimit_;
  // Time syncs that failed in a row while the link stayed up, and when the
  // next is due (0: none); under the mutex.
  uint32_t liveSyncFailures_ = 0;
  int64_t liveSyncRetryAt_ = 0;
  // When the last tick ran, and how long ticks were held since the last
  // receive time below; under the mutex.
  int64_t lastTickTime_ = 0;
  int64_t heldSinceReceive_ = 0;
  int64_t heldReceiveTime_ = 0;
  std::atomic<int64_t> totalHeld_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zarp
