#include "zarp/transport/logger.h"

#include <ctime>
#include <iostream>
#include <mutex>

#include "util/printable_text.h"

namespace zarp {

namespace {
// guards standard output so lines of different threads do not interleave
std::mutex outputLock;
}  // namespace

void Logger::setEnabled(uint8_t value) {
  if (value == 0 || value == 1) enabled_.store(value, std::memory_order_relaxed);
}

void Logger::setObserver(Observer observer) {
  // Waits for the calls of the previous observer that are running.
  std::unique_lock<std::shared_mutex> lock(observerLock_);
  observed_.store(static_cast<bool>(observer), std::memory_order_relaxed);
  observer_ = std::move(observer);
}

namespace {

// Only these levels print (with their markers); the others are for the
// observer alone.
bool printed(uint8_t level) { return level == 4 || level == 6; }

}  // namespace

bool Logger::wants(uint8_t level) const {
  return observed_.load(std::memory_order_relaxed) || (enabled() && printed(level));
}

void Logger::log(const std::string& message, uint8_t level, const std::string& tag) {
  if (observed_.load(std::memory_order_relaxed)) {
    std::shared_lock<std::shared_mutex> lock(observerLock_);
    if (observer_) observer_(level, tag, message);
  }
  if (!enabled() || !printed(level)) return;
  const char* marker = level == 4 ? "[ORVIK_DEBUG_LOG].[" : "\u274c\u274c\u274c[ZARP_DEBUG_ERROR_MSG].[";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string("[") + when + "]." + marker + tag + "]";
  // Messages carry what the cloud and the show's server send (names, types,
  // file ids): escaped, they can neither end the record nor forge one.
  if (!message.empty()) line += "." + printableText(message);
  line += "\n";
  std::lock_guard<std::mutex> lock(outputLock);
  std::cout << line;
}

Logger& logger() {
  // Never destroyed: a static that logs from its destructor (a delegate held
  // in one, say) may be destroyed after any other, so the logger outlives
  // them all. The output lock is a plain mutex, usable to the end.
  static Logger* const instance = new Logger;
  return *instance;
}

void consoleWrite(const std::string& text) {
  std::lock_guard<std::mutex> lock(outputLock);
  std::cout << text << std::flush;
}

void zlog(const std::string& message, uint8_t level, const std::string& tag) { logger().log(message, level, tag); }

void zlogLimited(LogRateLimit& limit, const std::string& message, uint8_t level, const std::string& tag) {
  uint64_t held = 0;
  if (limit.allow(held)) logger().log(message + heldBackNote(held), level, tag);
}

}  // namespace zarp
