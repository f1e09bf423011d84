// Counts missing frames from the 16-bit numbers of the frames that arrive,
// tolerating reordering: recent numbers wait in a small reorder buffer, and
// once it is full every arrival releases the oldest number in circular
// order; a gap between it and the successor of the previous one is counted.
#pragma once

#include <cstdint>
#include <vector>

namespace zarp {

class DropFrameReporter {
 public:
  explicit DropFrameReporter(int32_t size);
  virtual ~DropFrameReporter() = default;

  void addFrame(uint32_t frame);
  // The dropped count since the last call (logged when not 0), reset to 0.
  uint32_t dropFrameCount();

 private:
  uint32_t releaseOldest();

  static constexpr uint32_t kModulus = 65536;
  uint32_t dropped_ = 0;
  int32_t lastReleased_ = -1;
  int32_t window_;
  std::vector<uint32_t> pending_;
  int32_t got_ = 0;
  int32_t expected_ = 0;
};

}  // namespace zarp
