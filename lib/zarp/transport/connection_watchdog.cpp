/*
 * Judges the link on a thread of its own and reaches the endpoint through callbacks. run() picks
 * one of two kinds of tick; both work out their verdict under mutex_ and act on it once the lock
 * is released. A client's tick also starts attempts, which the endpoint answers with
 * newConnectionAttemptComplete(); that takes the same mutex and may be called from inside
 * beginNewConnection itself. Each change of connectionActive_ is an exchange under the mutex, and
 * the value it replaced goes to updateConnectionActiveValue(), which tells the endpoint.
 */
#include "zarp/transport/connection_watchdog.h"

#include <algorithm>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/interval_sleep.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

ConnectionWatchDog::ConnectionWatchDog(const ConnectionTiming& t, bool mayBegin, int64_t lastReceiveMs,
                                       int64_t lastSendMs, WatchDogCallbacks callbacks, void* endpoint)
    : lastReceiveTime_(lastReceiveMs),
      lastSendTime_(lastSendMs),
      callbacks_(std::move(callbacks)),
      endpoint_(endpoint),
      halfPeriod_(int32_t(std::min({t.connectionTimeoutMs, t.heartbeatIntervalMs, t.reconnectIntervalMs}) / 2)),
      connectionTimeout_(int64_t(t.connectionTimeoutMs)),
      heartbeatInterval_(int64_t(t.heartbeatIntervalMs)),
      newConnectionInterval_(int64_t(t.reconnectIntervalMs)),
      mayBeginNewConnections_(mayBegin) {}

void ConnectionWatchDog::start() {
  // stop_ is never cleared, so a stopped watchdog cannot be started again, and a second call while
  // thread_ is joinable does nothing.
  if (!thread_.joinable() && !stop_.load()) thread_ = std::thread([this] { run(); });
}

ConnectionWatchDog::~ConnectionWatchDog() { stop(); }

void ConnectionWatchDog::stop() {
  stop_.store(true);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConnectionWatchDog::run() {
  // Read once: a later change of zarpLocalTx does not switch the kind of tick of a running thread.
  const bool accessPoint = zarpLocalTx.load();
  // A tenth of halfPeriod_, in microseconds: the default intervals give 700 / 2 = 350 ms and so a
  // sleep of 35000 us, well under the 350 ms gap that noteHold() takes for a hold.
  const uint64_t periodUs = uint64_t(halfPeriod_) * 100;
  while (!stop_.load() && watchDogRunFlag.load() && zarpClientFlag.load()) {
    if (accessPoint)
      tickAccessPointLiveConn();
    else
      tick();
    if (periodUs >= 1) sleepForUs(periodUs);
  }
}

void ConnectionWatchDog::tick() {
  const char* tag = "ConnectionWatchDog::tick";
  if (!endpoint_) {
    zlog("singleDeviceEndPoint is null", 1, tag);
    return;
  }
  bool beginAttempt = false, retrySync = false, heartbeat = false, changed = false, old = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the refresh callbacks, so time spent stuck inside them shows up as the gap of
    // the next tick.
    const int64_t now = int64_t(ZARPClockSource::monotonicMs());
    if (attemptInProgress_.load()) {
      // Ticks that wait for an attempt run all the same: not a hold.
      lastTickTime_ = now;
      return;
    }
    // These run with mutex_ held, which is not recursive: they may use the atomic setters but must
    // not call newConnectionAttemptComplete().
    if (callbacks_.refreshLastReceiveTime && callbacks_.refreshLastSendTime) {
      callbacks_.refreshLastReceiveTime();
      callbacks_.refreshLastSendTime();
    }
    noteHold(now);
    if (mayBeginNewConnections_ && !connectionActive_.load() && lastAttemptTime_ + newConnectionInterval_ < now) {
      zlog("\U0001F420shouldBeginNewConnections", 2, tag);
      zlogLimited(connectingLogLimit_, "\U0001F420.............. connecting ............ ", 4, tag);
      lastAttemptTime_ = now;
      // Set under the lock, so that later ticks neither start a second attempt nor judge the link
      // until newConnectionAttemptComplete() clears it.
      attemptInProgress_.store(true);
      beginAttempt = true;
    } else {
      bool alive = receiving(now);
      if (!alive) zlog("\U0001F420now > lastRXTime + info.connectionTimeout", 2, tag);
      // Also reached while the link is down and no attempt is due, so a link that is receiving can
      // come up here without one.
      old = connectionActive_.exchange(alive);
      changed = old != alive;
      heartbeat = alive && lastSendTime_.load() + heartbeatInterval_ < now;
      // The retry of a failed sync runs beside the ticks: the link's
      // heartbeats and its time-out go on meanwhile.
      if (!alive) {
        liveSyncFailures_ = 0;
        liveSyncRetryAt_ = 0;
      } else if (liveSyncRetryAt_ && liveSyncRetryAt_ <= now) {
        // Cleared so that one failure leads to one retry; only another failure sets a new time.
        liveSyncRetryAt_ = 0;
        retrySync = true;
      }
    }
  }
  // The endpoint is called with no lock held.
  if (changed) updateConnectionActiveValue(old);
  if ((beginAttempt || retrySync) && callbacks_.beginNewConnection) callbacks_.beginNewConnection();
  if (heartbeat && callbacks_.sendHeartbeat) callbacks_.sendHeartbeat();
}

bool ConnectionWatchDog::receiving(int64_t now) const {
  const int64_t timeout = connectionTimeout_ + (debugZarpLocalRx.load() ? 3000 : 0);
  const int64_t received = lastReceiveTime_.load();
  // A hold counts only for the receive time it was booked against, since
  // newConnectionAttemptComplete() can refresh that time before noteHold() sees it. With a receive
  // at 10000, a hold of 4000 and a time-out of 3000, the link counts as receiving up to 17000.
  const int64_t held = received == heldReceiveTime_ ? heldSinceReceive_ : 0;
  return received + held + timeout >= now;
}

void ConnectionWatchDog::noteHold(int64_t now) {
  const int64_t received = lastReceiveTime_.load();
  if (received != heldReceiveTime_) {
    heldReceiveTime_ = received;
    heldSinceReceive_ = 0;
  }
  // After a hold the listener has not yet read what came meanwhile: the
  // receive time would say the peer fell silent for as long as we stood.
  const int64_t gap = lastTickTime_ ? now - lastTickTime_ : 0;
  if (gap > halfPeriod_) {
    heldSinceReceive_ += gap;
    totalHeld_ += gap;
    zlog("watchdog held for " + std::to_string(gap) + " ms: not counted as the peer's silence", 4,
         "ConnectionWatchDog::noteHold");
  }
  lastTickTime_ = now;
}

// Only ever takes the link down: it comes up through newConnectionAttemptComplete(true), and no
// attempts or heartbeats start here.
void ConnectionWatchDog::tickAccessPointLiveConn() {
  const char* tag = "ConnectionWatchDog::tickAccessPointLiveConn";
  bool old = false, changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = int64_t(ZARPClockSource::monotonicMs());
    if (callbacks_.refreshLastReceiveTime) callbacks_.refreshLastReceiveTime();
    if (callbacks_.refreshLastSendTime) callbacks_.refreshLastSendTime();
    noteHold(now);
    if (connectionActive_.load() && !receiving(now)) {
      zlog("\U0001F420now > lastRXTime + info.connectionTimeout", 2, tag);
      old = connectionActive_.exchange(false);
      changed = true;
    }
  }
  if (changed) updateConnectionActiveValue(old);
}

void ConnectionWatchDog::newConnectionAttemptComplete(bool active) {
  bool old = false, keptUp = false;
  int64_t retryInMs = 0;
  uint32_t failures = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    attemptInProgress_.store(false);
    const int64_t now = int64_t(ZARPClockSource::monotonicMs());
    if (callbacks_.refreshLastReceiveTime) callbacks_.refreshLastReceiveTime();
    if (!active && connectionActive_.load() && receiving(now)) {
      // A sync that found too few answers in time says nothing of a link
      // that is receiving: frames and heartbeats decide it. Taking the link
      // down would drop what arrives until the next sync.
      keptUp = true;
      // Uses the count before this failure: an interval of 1000 ms gives waits of 1000, 2000, 4000
      // and so on up to 32000. Limiting the shift to 16 keeps it in range however long the
      // failures go on.
      retryInMs = std::min(newConnectionInterval_ << std::min(liveSyncFailures_, 16u), kLiveSyncRetryMaxMs);
      failures = ++liveSyncFailures_;
      liveSyncRetryAt_ = now + retryInMs;
    } else {
      if (active) {
        liveSyncFailures_ = 0;
        liveSyncRetryAt_ = 0;
      }
      old = connectionActive_.exchange(active);
    }
  }
  if (keptUp) {
    zlogLimited(syncFailedLogLimit_,
                "time sync failed on a link that is receiving (" + std::to_string(failures) +
                    " in a row): the link stays up, the sync is tried again in " + std::to_string(retryInMs) + " ms",
                6, "ConnectionWatchDog::newConnectionAttemptComplete");
    return;
  }
  zlog(std::string("oldValue: ") + (old ? "true" : "false") + ", connectionActive: " + (active ? "true" : "false"), 2,
       "ConnectionWatchDog::newConnectionAttemptComplete");
  updateConnectionActiveValue(old);
}

void ConnectionWatchDog::updateConnectionActiveValue(bool old) {
  if (!endpoint_ || !callbacks_.connectionActiveChanged) {
    zlog("Invalid singleDeviceEndPoint or checkIsConnectionActiveFunPtr", 1,
         "ConnectionWatchDog::updateConnectionActiveValue");
    return;
  }
  // Read again without the lock: if another thread has meanwhile put the old value back, nothing
  // is reported.
  bool now = connectionActive_.load();
  if (old != now) callbacks_.connectionActiveChanged(now);
}

}  // namespace zarp
