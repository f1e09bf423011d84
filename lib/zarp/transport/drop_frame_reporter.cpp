#include "zarp/transport/drop_frame_reporter.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "zarp/transport/logger.h"

namespace zarp {

DropFrameReporter::DropFrameReporter(int32_t size) : window_(std::max(2 * size, 6)) {}

uint32_t DropFrameReporter::releaseOldest() {
  if (pending_.empty()) return 0xFFFFFFFFu;
  size_t minAt = 0, maxAt = 0, unwrappedMinAt = 0;
  auto unwrapped = [](uint32_t v) { return v < kHalfRange ? v + kModulus : v; };
  for (size_t i = 1; i < pending_.size(); ++i) {
    if (pending_[i] < pending_[minAt]) minAt = i;
    if (pending_[i] > pending_[maxAt]) maxAt = i;
    if (unwrapped(pending_[i]) < unwrapped(pending_[unwrappedMinAt])) unwrappedMinAt = i;
  }
  int64_t spread = int64_t(pending_[maxAt]) - int64_t(pending_[minAt]);
  size_t at = std::llabs(spread) > int64_t(kHalfRange) ? unwrappedMinAt : minAt;
  uint32_t frame = pending_[at] % kModulus;
  pending_.erase(pending_.begin() + long(at));
  return frame;
}

void DropFrameReporter::addFrame(uint32_t frame) {
  pending_.push_back(frame);
  if (int32_t(pending_.size()) < window_) return;
  if (lastReleased_ < 0) lastReleased_ = int32_t(releaseOldest());
  int64_t r = releaseOldest();
  int64_t e = lastReleased_ >= int32_t(kModulus - 1) ? 0 : lastReleased_ + 1;
  lastReleased_ = int32_t(r);
  if (r == e) return;
  got_ = int32_t(r);
  expected_ = int32_t(e);
  if (r < e && e - r > int64_t(kHalfRange) && r < int64_t(kHalfRange)) r += kModulus;
  dropped_ += uint32_t(std::llabs(r - e));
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
