// The library's clock: CLOCK_MONOTONIC_RAW measured from a process-wide
// origin, plus the offset that clock synchronisation finds against the
// server. Protocol time is that, in milliseconds, modulo 2^32.
#pragma once

#include <cstdint>

namespace zarp {

class ZARPClockSource {
 public:
  ZARPClockSource();
  virtual ~ZARPClockSource() = default;

  // Every operation reads the system clock and the process-wide instance,
  // whatever instance it is called on.
  static uint64_t monotonicNs();
  static uint64_t monotonicMs();
  static uint32_t nowMs();
  static uint64_t toZarpTimeNs(uint64_t localMonotonicNs);
  static void addOffsetMs(int64_t deltaMs);
  static int64_t secondsToMs(double seconds);
  static uint32_t nsToMs(uint64_t ns);

  static uint64_t originNs();
  static int64_t offsetMs();

 private:
  uint64_t origin_;
};

// The two-byte stream name: stream number, then network stream type.
struct StreamID {
  StreamID(uint8_t number, uint8_t type) : streamNumber(number), streamType(type) {}
  uint8_t streamNumber;
  uint8_t streamType;
};

}  // namespace zarp

extern "C" {
uint64_t ZARP_get_time_now_ns();
uint64_t ZARP_convert_to_zarp_time_ns(uint64_t localMonotonicNs);
}
