/*
 * Keeps one relaxed atomic counter for each counted channel. dropsOf maps the channel number to
 * its counter; its null for other channels makes the adding call do nothing and the reading call
 * return 0.
 */
#include "zarp/transport/sender_drops.h"

#include <atomic>

namespace zarp {

namespace {

std::atomic<uint64_t> videoDrops{0};
std::atomic<uint64_t> audioDrops{0};
std::atomic<uint64_t> infoDrops{0};

std::atomic<uint64_t>* dropsOf(uint8_t channel) {
  switch (channel) {
    case 0:
      return &videoDrops;
    case 1:
      return &audioDrops;
    case 14:
      return &infoDrops;
    default:
      return nullptr;
  }
}

}  // namespace

void countSenderDrops(uint8_t channel, uint64_t frames) {
  if (std::atomic<uint64_t>* drops = dropsOf(channel)) drops->fetch_add(frames, std::memory_order_relaxed);
}

uint64_t senderDrops(uint8_t channel) {
  const std::atomic<uint64_t>* drops = dropsOf(channel);
  return drops ? drops->load(std::memory_order_relaxed) : 0;
}

}  // namespace zarp
