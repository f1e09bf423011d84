// The receive side's ordering of one kind of media (audio or video): a
// queue of received bundles kept in send-time order, the due check that
// releases the front bundle once its send time plus flight time plus
// delivery latency has passed, and the in-order check of the frame counters.
// Counters and protocol times wrap; both compare as serial numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "zarp/transport/stream_bundle.h"

namespace zarp {

struct QueuedBundle {
  std::unique_ptr<StreamBundle> bundle;
  // Protocol ms at which the endpoint handed the bundle over.
  uint32_t receiveTimeMs = 0;
};

class RxBundleQueue {
 public:
  // Behind every queued bundle whose send time is not after its own: equal
  // times keep their arrival order.
  void insert(QueuedBundle entry);
  size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  const QueuedBundle& front() const { return queue_.front(); }
  QueuedBundle popFront();
  std::vector<QueuedBundle> takeAll();

 private:
  std::deque<QueuedBundle> queue_;
};

// The protocol ms at which a bundle falls due; flightMs is the flight time
// the client uses (0 when the receive time is before the send time).
inline uint32_t dueTimeMs(uint32_t sendMs, uint32_t flightMs, uint32_t deliveryLatencyMs) {
  return sendMs + flightMs + deliveryLatencyMs;
}
bool isDue(uint32_t dueMs, uint32_t nowMs);
// The receive time is not before the send time (clocks in step).
bool receivedAfterSent(uint32_t receiveMs, uint32_t sendMs);

// The cap of a receive queue: room for twice the queue the latency expects,
// never below 180.
uint32_t rxQueueCap(int32_t expectedQueueSize);

// Decides whether a due bundle may be delivered after the last one.
class InOrderCheck {
 public:
  enum class Verdict { accepted, past, restart };
  static constexpr int32_t kRestartJump = 512;

  // label: "video" or "audio" for the log line.
  explicit InOrderCheck(std::string label) : label_(std::move(label)) {}
  // spanMs: the send-time span the queue can hold; a bundle newer than the
  // last delivered one by more than that belongs to a sender that started
  // again.
  Verdict check(uint16_t counter, uint32_t sendMs, uint32_t spanMs);
  void reset();
  uint16_t lastDelivered() const { return last_; }

 private:
  std::string label_;
  bool delivered_ = false;
  uint16_t last_ = 0;
  uint32_t lastSendMs_ = 0;
};

}  // namespace zarp
