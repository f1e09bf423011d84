// The ZARP library's own log facility: silent until the host switches it on,
// then debug (level 4) and error (level 6) lines on standard output. Other
// levels are accepted and print nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/log_rate_limit.h"

namespace zarp {

class Logger {
 public:
  Logger() = default;
  virtual ~Logger() = default;

  // 0 switches output off, 1 on; any other value leaves the switch alone.
  void setEnabled(uint8_t value);
  bool enabled() const { return enabled_.load(std::memory_order_relaxed) == 1; }

  void log(const std::string& message, uint8_t level, const std::string& tag);
  // Whether a line of the level reaches anyone (printed, or seen by the
  // observer): a caller that builds its text per packet asks first, so that
  // no work is done for a line that goes nowhere.
  bool wants(uint8_t level) const;

  // Tests watch every call, printed or not, through this hook; nil in the
  // product. Safe from any thread while others log: once it returns, no
  // call of the previous observer is running or will start, so what the
  // previous one captured may go.
  using Observer = std::function<void(uint8_t level, const std::string& tag, const std::string& message)>;
  void setObserver(Observer observer);

 private:
  std::atomic<uint8_t> enabled_{0};
  std::atomic<bool> observed_{false};  // a fast look before taking the lock
  std::shared_mutex observerLock_;     // guards observer_: shared while calling it
  Observer observer_;
};

// The process-wide logger every class of the library writes to; it lives to
// the end of the process, so destructors of statics may log.
Logger& logger();

// Shorthand for logger().log(message, level, tag).
void zlog(const std::string& message, uint8_t level, const std::string& tag);
// The same for a line that a frame, a packet or a tick can repeat: only when
// the limiter lets it through, with the number it held back since.
//   static LogRateLimit limit;
//   zlogLimited(limit, "no singleDeviceEndPoint", 6, tag);
void zlogLimited(LogRateLimit& limit, const std::string& message, uint8_t level, const std::string& tag);

// Writes text to standard output as it is (banners), whole: never in the
// middle of another thread's log line.
void consoleWrite(const std::string& text);

}  // namespace zarp
