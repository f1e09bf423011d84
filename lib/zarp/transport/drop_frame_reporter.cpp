/*
 * Holds back at least six frame numbers, or twice the given size if that is more, before judging
 * gaps. Nothing here locks, so addFrame and dropFrameCount must not run at the same time.
 */
#include "zarp/transport/drop_frame_reporter.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "zarp/transport/logger.h"
#include "zarp/transport/serial_number.h"

namespace zarp {

DropFrameReporter::DropFrameReporter(int32_t size) : window_(std::max(2 * size, 6)) {}

uint32_t DropFrameReporter::releaseOldest() {
  if (pending_.empty()) return 0xFFFFFFFFu;
  // The oldest in circular order: the one furthest behind any member.
  const uint16_t reference = uint16_t(pending_[0]);
  size_t at = 0;
  for (size_t i = 1; i < pending_.size(); ++i)
    if (serialDistance16(uint16_t(pending_[i]), reference) < serialDistance16(uint16_t(pending_[at]), reference))
      at = i;
  uint32_t frame = pending_[at] % kModulus;
  pending_.erase(pending_.begin() + long(at));
  return frame;
}

void DropFrameReporter::addFrame(uint32_t frame) {
  pending_.push_back(frame);
  if (int32_t(pending_.size()) < window_) return;
  // The first full buffer releases two numbers, one to start from and one to compare. With a
  // window of 6, frames 1 to 6 release 1 and 2, and 2 is the successor expected.
  if (lastReleased_ < 0) lastReleased_ = int32_t(releaseOldest());
  const uint32_t r = releaseOldest();
  // The cast wraps the successor, so 65535 is followed by 0.
  const uint16_t e = uint16_t(lastReleased_ + 1);
  lastReleased_ = int32_t(r);
  if (r == e) return;
  got_ = int32_t(r);
  expected_ = int32_t(e);
  dropped_ += uint32_t(std::abs(serialDistance16(uint16_t(r), e)));
}

uint32_t DropFrameReporter::dropFrameCount() {
  uint32_t count = dropped_;
  dropped_ = 0;
  if (count != 0)
    zlog("Dropped " + std::to_string(count) + ", expected: " + std::to_string(expected_) +
             ", got: " + std::to_string(got_),
         2, "DropFrameReporter::dropFrameCount");
  return count;
}

}  // namespace zarp
