#include "zarp/transport/connection_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/run_flags.h"

namespace zarp {
namespace {

// A wait that bounds a hang only.
constexpr auto kHangBound = std::chrono::seconds(30);

int64_t nowMs() { return int64_t(ZARPClockSource::monotonicMs()); }

// The endpoint of one watchdog, played here: what arrived is what the test
// says, sends never pause, and one tick can be held inside its refresh of
// the send time, as a stall of the process (or of the machine) holds the
// watchdog and the receive path alike.
class PlayedEndpoint {
 public:
  WatchDogCallbacks callbacks() {
    WatchDogCallbacks c;
    c.beginNewConnection = [this] {
      received_.store(nowMs());
      watchdog_->newConnectionAttemptComplete(true);
    };
    c.sendHeartbeat = [] {};
    c.connectionActiveChanged = [this](bool active) {
      std::lock_guard<std::mutex> lock(mutex_);
      changes_.push_back({active, nowMs()});
      changed_.notify_all();
    };
    c.refreshLastReceiveTime = [this] {
      watchdog_->setLastReceiveTime(received_.load());
      std::lock_guard<std::mutex> lock(mutex_);
      ++ticks_;
      changed_.notify_all();
    };
    c.refreshLastSendTime = [this] {
      watchdog_->setLastSendTime(nowMs());
      std::unique_lock<std::mutex> lock(mutex_);
      if (!holdNext_) return;
      holdNext_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    };
    return c;
  }
  void attach(ConnectionWatchDog* watchdog) { watchdog_ = watchdog; }
  void receive() { received_.store(nowMs()); }

  // Holds the next tick; returns once it is held.
  bool hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    holdNext_ = true;
    return changed_.wait_for(lock, kHangBound, [this] { return held_; });
  }
  // Lets the held tick go on; returns once the tick after it has passed
  // its verdict, so that nothing arrives before the watchdog looks.
  bool release() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
    const uint64_t after = ticks_ + 2;
    return changed_.wait_for(lock, kHangBound, [&] { return ticks_ >= after; });
  }

  struct Change {
    bool active;
    int64_t atMs;
  };
  std::vector<Change> changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  bool waitForChanges(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [&] { return changes_.size() >= count; });
  }

 private:
  ConnectionWatchDog* watchdog_ = nullptr;
  std::atomic<int64_t> received_{0};
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<Change> changes_;
  uint64_t ticks_ = 0;
  bool holdNext_ = false;
  bool held_ = false;
};

// The library's run flags and the access-point mode, as a running client
// sets them; put back when the case ends.
class RunningLibrary {
 public:
  explicit RunningLibrary(bool accessPoint) : accessPoint_(zarpLocalTx.exchange(accessPoint)) {
    zarpClientFlag.store(true);
    watchDogRunFlag.store(true);
  }
  ~RunningLibrary() {
    zarpClientFlag.store(false);
    zarpLocalTx.store(accessPoint_);
  }

 private:
  bool accessPoint_;
};

// A stall longer than the time-out holds the watchdog and the receive path
// together: what the peer sent meanwhile waits in the socket, read only
// after the watchdog's first tick. That stall is not the peer's silence;
// a silence of the time-out that follows still takes the link down.
TEST(ConnectionWatchDog, AStallOfThisEndIsNotThePeersSilence) {
  struct Row {
    const char* label;
    bool accessPoint;
  };
  const Row rows[] = {{"a client", false}, {"an access point", true}};
  const ConnectionTiming timing;
  for (const Row& row : rows) {
    RunningLibrary library(row.accessPoint);
    PlayedEndpoint endpoint;
    endpoint.receive();
    ConnectionWatchDog watchdog(timing, !row.accessPoint, nowMs(), nowMs(), endpoint.callbacks(), &endpoint);
    endpoint.attach(&watchdog);
    watchdog.start();
    // An access point's link comes up when a receiver is heard.
    if (row.accessPoint) watchdog.newConnectionAttemptComplete(true);
    ASSERT_TRUE(endpoint.waitForChanges(1)) << row.label;
    ASSERT_TRUE(endpoint.changes()[0].active) << row.label;

    endpoint.receive();
    ASSERT_TRUE(endpoint.hold()) << row.label;
    std::this_thread::sleep_for(std::chrono::milliseconds(timing.connectionTimeoutMs + 1000));
    ASSERT_TRUE(endpoint.release()) << row.label;
    const int64_t lastHeard = nowMs();
    endpoint.receive();  // the listener reads what waited
    EXPECT_EQ(endpoint.changes().size(), 1u) << row.label << ": the link stayed up through the stall";

    ASSERT_TRUE(endpoint.waitForChanges(2)) << row.label << ": a silent peer is declared gone";
    const PlayedEndpoint::Change down = endpoint.changes()[1];
    EXPECT_FALSE(down.active) << row.label;
    EXPECT_GE(down.atMs - lastHeard, int64_t(timing.connectionTimeoutMs)) << row.label << ": not before the time-out";
    watchdog.stop();
  }
}

}  // namespace
}  // namespace zarp
