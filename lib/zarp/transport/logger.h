// The ZARP library's own log facility: silent until the host switches it on,
// then debug (level 4) and error (level 6) lines on standard output. Other
// levels are accepted and print nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace zarp {

class Logger {
 public:
  Logger() = default;
  virtual ~Logger() = default;

  // 0 switches output off, 1 on; any other value leaves the switch alone.
  void setEnabled(uint8_t value);
  bool enabled() const { return enabled_.load(std::memory_order_relaxed) == 1; }

  void log(const std::string& message, uint8_t level, const std::string& tag);

  // Tests watch every call, printed or not, through this hook; nil in the
  // product. Set it before the threads that log start.
  using Observer = std::function<void(uint8_t level, const std::string& tag, const std::string& message)>;
  void setObserver(Observer observer) { observer_ = std::move(observer); }

 private:
  std::atomic<uint8_t> enabled_{0};
  Observer observer_;
};

// The process-wide logger every class of the library writes to.
Logger& logger();

// Shorthand for logger().log(message, level, tag).
void zlog(const std::string& message, uint8_t level, const std::string& tag);

// Writes text to standard output as it is (banners), whole: never in the
// middle of another thread's log line.
void consoleWrite(const std::string& text);

}  // namespace zarp
