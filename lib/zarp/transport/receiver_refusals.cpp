/*
 * Keeps one process-wide relaxed atomic counter per refusal reason. A reason at or beyond count is
 * not added and reads as 0, so neither call indexes past the array.
 */
#include "zarp/transport/receiver_refusals.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace zarp {

namespace {

std::array<std::atomic<uint64_t>, std::size_t(ReceiverRefusal::count)> refusals{};

}  // namespace

void countReceiverRefusal(ReceiverRefusal reason) {
  if (reason < ReceiverRefusal::count) refusals[std::size_t(reason)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t receiverRefusals(ReceiverRefusal reason) {
  return reason < ReceiverRefusal::count ? refusals[std::size_t(reason)].load(std::memory_order_relaxed) : 0;
}

}  // namespace zarp
