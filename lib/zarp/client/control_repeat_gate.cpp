/*
 * Limits repeats of one value: admit() only asks, and the caller reports a real send through
 * counted(), which restarts the count when the value changes.
 */
#include "zarp/client/control_repeat_gate.h"

namespace zarp {

bool ControlRepeatGate::admit(uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A fresh gate holds value 0 with count 0, so even 0 goes out until it has been counted eleven
  // times.
  return !(value == last_ && count_ >= kRepeats);
}

void ControlRepeatGate::counted(uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (value != last_) {
    last_ = value;
    count_ = 0;
  }
  ++count_;
}

void ControlRepeatGate::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = 0;
  count_ = 0;
}

void ControlRepeatGate::resetCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = 0;
}

uint16_t ControlRepeatGate::lastValue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

uint32_t ControlRepeatGate::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace zarp
