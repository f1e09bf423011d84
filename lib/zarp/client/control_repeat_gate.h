// The client's two control packets (buffer time and user latency) repeat an
// unchanged value eleven times and then fall silent until the value changes
// or the gate is reset. Only packets that really left count.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zarp {

class ControlRepeatGate {
 public:
  static constexpr uint32_t kRepeats = 11;

  // The value may go out now.
  bool admit(uint16_t value);
  // The value went out.
  void counted(uint16_t value);
  // Forgets the last value and the count (a new connection).
  void reset();
  // Forgets the count only (new settings).
  void resetCount();
  uint16_t lastValue();
  uint32_t count();

 private:
  std::mutex mutex_;  // guards last_ and count_
  uint16_t last_ = 0;
  uint32_t count_ = 0;
};

}  // namespace zarp
