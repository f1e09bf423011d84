// Records every call of the library's logger, printed or not, while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zarp/transport/logger.h"

namespace zarp {

class LogCapture {
 public:
  struct Line {
    uint8_t level;
    std::string tag;
    std::string message;
  };
  LogCapture() {
    logger().setObserver([this](uint8_t level, const std::string& tag, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, tag, message});
    });
  }
  ~LogCapture() { logger().setObserver(nullptr); }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Whether a line with this level and tag contains the text.
  bool has(uint8_t level, const std::string& tag, const std::string& text) const {
    for (const Line& l : lines())
      if (l.level == level && l.tag == tag && l.message.find(text) != std::string::npos) return true;
    return false;
  }
  bool mentions(const std::string& text) const {
    for (const Line& l : lines())
      if (l.message.find(text) != std::string::npos || l.tag.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace zarp
