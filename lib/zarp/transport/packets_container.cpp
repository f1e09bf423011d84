/*
 * Spreads a frame's packets over a transmit window. The constructor picks the window and mean gap,
 * then draws one random offset per packet and sorts them. After that nextPacket hands out at most
 * one pointer per call, and nextDueNs tells the caller when to come back. Offsets count in
 * nanoseconds from the first nextPacket call, not from construction.
 */
#include "zarp/transport/packets_container.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace zarp {

namespace {

// An integer times a factor, in double, truncated back.
uint64_t times(uint64_t value, double factor) { return uint64_t(double(value) * factor); }

// Uniform in (0, 1], as rand() x 2^-31 gives it, from a generator of this
// thread (the process-wide rand() would be reseeded under other users).
float uniformDraw() {
  thread_local std::mt19937 generator{std::random_device{}()};
  uint32_t r = generator() >> 1;  // 0 .. 2^31 - 1
  // Adding 1 keeps zero out, whose logarithm would make the draw infinite.
  return float(r + 1) * float(1.0 / 2147483648.0);
}

}  // namespace

void PacketsContainer::pacing(uint64_t T, uint64_t M, uint32_t v, uint32_t a, uint32_t N, uint64_t& W, uint64_t& G) {
  if (M != 0) {
    uint64_t f = times(M, 0.89);
    if (v <= 50 && a <= 50) {
      // With M = 100 ms and T = 10 ms, f is 89 ms and h is 8: a larger count of 9 takes half of f,
      // 6 takes 0.7 of it and 5 takes all.
      uint64_t h = T ? uint64_t(float(f) / float(T)) : 0;
      if (std::max(v, a) > h)
        W = times(f, 0.5);
      else if (double(v) > 0.7 * double(h) || double(a) > 0.7 * double(h))
        W = times(f, 0.7);
      else
        W = f;
    } else {
      W = times(f, 0.3);
    }
    G = W / 4;
  } else {
    if (v <= 10 && a <= 10) {
      uint64_t g = times(T, 0.83);
      uint32_t larger = std::max(v, a);
      // With T = 10 ms and a larger count of 5, W is about 3.32 ms and G about 0.166 ms.
      W = larger <= 3 ? g : larger <= 6 ? times(g, 0.4) : times(g, 0.2);
      G = W / 20;
      if (N <= 10) G = W / 40;
    } else {
      W = 10000;
      G = 500;
      if (N <= 10) G = W / 40;
    }
  }
  if (N > 500) G = W / 2;
}

PacketsContainer::PacketsContainer(std::vector<uint8_t*> packets, uint32_t packetLength, uint64_t txWindowNs,
                                   std::unique_ptr<ChannelSequenceID> id, FramePayload payload, uint64_t muxWindowNs,
                                   uint32_t stagedVideo, float redundancyFactor, uint32_t stagedAudio)
    : id_(std::move(id)),
      payload_(std::move(payload)),
      packetLength_(packetLength),
      muxMode_(muxWindowNs != 0),
      redundancyFactor_(redundancyFactor > 0 ? redundancyFactor : 1.0f),
      packets_(std::move(packets)) {
  int32_t n = int32_t(packets_.size());
  count_.store(n, std::memory_order_release);
  sourceCount_.store(float(n) / redundancyFactor_, std::memory_order_release);
  pacing(txWindowNs, muxWindowNs, stagedVideo, stagedAudio, uint32_t(n), window_, meanGap_);
  // The schedule is drawn from the count, window and gap, so it must come after they are set.
  makeSchedule();
}

void PacketsContainer::makeSchedule() {
  const int32_t n = count_.load();
  const float w = float(window_);
  const float g = float(meanGap_);
  const int32_t ks = int32_t(float(n) / redundancyFactor_);
  // For 30 packets at factor 1.5, ks is 20, t1 is 21 and t2 is 26: draws 0 to 20 fall early, 21 to
  // 25 count back from three quarters of the window, and 26 to 29 from its end.
  const int32_t t1 = ks + int32_t(0.05 * n);
  const int32_t t2 = t1 + (n - ks) / 2;
  auto draw = [g] { return -g * std::log(uniformDraw()); };
  offsets_.clear();
  offsets_.reserve(size_t(std::max(n, 0)));
  for (int32_t i = 0; i < n; ++i) {
    float v = draw();
    if (i >= t1 && i < t2)
      v = 0.75f * w - v;
    else if (i >= t2)
      v = w - v;
    // Small frames get fixed second and third times, but a value beyond the window is still
    // redrawn below.
    if (n <= 10 && i == 1) v = 1000;
    if (n <= 10 && i == 2) v = 100000;
    // A window narrower than any draw could loop for ever: after enough
    // tries the draw is clamped into the window.
    for (int tries = 0; (v > w || v < 0) && tries < 1000; ++tries) v = draw();
    if (v > w || v < 0) v = std::min(std::max(v, 0.0f), w);
    offsets_.push_back(v);
  }
  std::sort(offsets_.begin(), offsets_.end());
}

uint8_t* PacketsContainer::nextPacket(uint64_t now) {
  const int32_t n = count_.load(std::memory_order_acquire);
  int32_t index = nextIndex_.load(std::memory_order_acquire);
  if (finished_.load(std::memory_order_acquire) || index >= n) return nullptr;
  if (!started_.load(std::memory_order_acquire)) {
    started_.store(true, std::memory_order_release);
    startTime_.store(now, std::memory_order_release);
    nextTime_.store(now, std::memory_order_release);
  }
  if (now < nextTime_.load(std::memory_order_acquire)) return nullptr;
  uint8_t* packet = packets_[size_t(index)];
  // The offset at this index times the packet after it. With a start of 1000 and offsets 5, 40 and
  // 90, packets are due at 1000, 1005 and 1040; the last offset delays nothing.
  nextTime_.store(startTime_.load(std::memory_order_acquire) + uint64_t(offsets_[size_t(index)]),
                  std::memory_order_release);
  index = nextIndex_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (index >= n) finished_.store(true, std::memory_order_release);
  return packet;
}

uint64_t PacketsContainer::nextDueNs(uint64_t nowNs) const {
  if (finished_.load(std::memory_order_acquire) ||
      nextIndex_.load(std::memory_order_acquire) >= count_.load(std::memory_order_acquire))
    return UINT64_MAX;
  if (!started_.load(std::memory_order_acquire)) return nowNs;
  return nextTime_.load(std::memory_order_acquire);
}

}  // namespace zarp
