/*
 * Keeps received bundles sorted by send time and judges whether each one may still follow the last
 * delivered. The queue and the checker share no state: a caller takes the front bundle once it is
 * due and then passes its counter to the check.
 */
#include "zarp/client/rx_order.h"

#include <algorithm>

#include "zarp/transport/logger.h"
#include "zarp/transport/serial_number.h"

namespace zarp {

void RxBundleQueue::insert(QueuedBundle entry) {
  // Read before entry is moved into the queue.
  const uint32_t t = entry.bundle->timestamp;
  // First bundle whose send time is after t, by bisection.
  auto at = std::upper_bound(queue_.begin(), queue_.end(), t, [](uint32_t value, const QueuedBundle& q) {
    // The serial comparison keeps the order across a wrap: a time of 0xFFFFFFF0 sorts before 5.
    return serialAfter32(q.bundle->timestamp, value);
  });
  queue_.insert(at, std::move(entry));
}

// The queue must not be empty.
QueuedBundle RxBundleQueue::popFront() {
  QueuedBundle front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

std::vector<QueuedBundle> RxBundleQueue::takeAll() {
  std::vector<QueuedBundle> all;
  all.reserve(queue_.size());
  for (auto& q : queue_) all.push_back(std::move(q));
  // The moved-from entries still sit in the queue and hold null bundles, so they must go.
  queue_.clear();
  return all;
}

bool isDue(uint32_t dueMs, uint32_t nowMs) { return serialNotAfter32(dueMs, nowMs); }

bool receivedAfterSent(uint32_t receiveMs, uint32_t sendMs) { return serialDistance32(receiveMs, sendMs) >= 0; }

// An expected size of 10 gives 180 and one of 100 gives 200. Zero or less counts as 0, so a
// negative number is never cast to a huge one.
uint32_t rxQueueCap(int32_t expected) { return std::max<uint32_t>(180u, expected > 0 ? 2u * uint32_t(expected) : 0u); }

InOrderCheck::Verdict InOrderCheck::check(uint16_t counter, uint32_t sendMs, uint32_t spanMs) {
  Verdict v = Verdict::accepted;
  if (delivered_) {
    const int32_t d = serialDistance16(counter, last_);
    if (d <= 0) {
      // After counter 1000, counter 400 is 600 back and means a restart; 900 is only 100 back and
      // is past, unless it was sent more than spanMs later.
      if (-d > kRestartJump || serialDistance32(sendMs, lastSendMs_) > int64_t(spanMs)) {
        v = Verdict::restart;
        zlog(label_ + " sender restarted. frameID: " + std::to_string(counter) +
                 ", lastDelivered: " + std::to_string(last_),
             4, "ZARPClient::isFrameInOrder");
      } else {
        const std::string icon =
            label_ == "video" ? "\U0001F4F9\U0001F4F9\U0001F4F9" : "\U0001F514\U0001F514\U0001F514";
        const std::string name = label_ == "video" ? "lastDeliveredVideoFrame" : "lastDeliveredAudioFrame";
        zlog(icon + "\U0001F47A\U0001F47A\U0001F47A.Attempted to process past frameID: " + std::to_string(counter) +
                 ", " + name + ": " + std::to_string(last_) +
                 ", nextExpectedFrameID: " + std::to_string(uint16_t(last_ + 1)),
             2, label_ == "video" ? "ZARPClient::isVideoFrameInOrder" : "ZARPClient::isAudioFrameInOrder");
        // Returns before the state changes, so a late or repeated bundle does not move the last
        // delivered counter.
        return Verdict::past;
      }
    }
  }
  // A restart also lands here, so the new sender's counter becomes the reference.
  delivered_ = true;
  last_ = counter;
  lastSendMs_ = sendMs;
  return v;
}

void InOrderCheck::reset() {
  delivered_ = false;
  last_ = 0;
  lastSendMs_ = 0;
}

}  // namespace zarp
