#include "zarp/transport/clock_source.h"

#include <time.h>

#include <atomic>

namespace zarp {
namespace {

// Written by the thread that completes a synchronisation, read by every
// thread that takes the time.
std::atomic<int64_t> offset{0};

uint64_t rawNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The process-wide instance, made before main; its origin is the library's
// time origin.
const ZARPClockSource& processClock() {
  static const ZARPClockSource instance;
  return instance;
}
[[maybe_unused]] const ZARPClockSource& startupClock = processClock();

}  // namespace

ZARPClockSource::ZARPClockSource() : origin_(rawNs()) {}

uint64_t ZARPClockSource::originNs() { return processClock().origin_; }
int64_t ZARPClockSource::offsetMs() { return offset.load(); }

uint64_t ZARPClockSource::monotonicNs() { return rawNs(); }
uint64_t ZARPClockSource::monotonicMs() { return rawNs() / 1000000; }

uint32_t ZARPClockSource::nowMs() {
  uint32_t sinceOrigin = uint32_t((rawNs() - originNs()) / 1000000);
  return sinceOrigin + uint32_t(uint64_t(offset.load()));
}

uint64_t ZARPClockSource::toZarpTimeNs(uint64_t t) { return t - originNs() + uint64_t(offset.load()) * 1000000ull; }

void ZARPClockSource::addOffsetMs(int64_t deltaMs) { offset.fetch_add(deltaMs); }

int64_t ZARPClockSource::secondsToMs(double seconds) { return int64_t(seconds * 1000); }

uint32_t ZARPClockSource::nsToMs(uint64_t ns) { return uint32_t(ns / 1000000); }

}  // namespace zarp

uint64_t ZARP_get_time_now_ns() { return zarp::ZARPClockSource::monotonicNs(); }
uint64_t ZARP_convert_to_zarp_time_ns(uint64_t t) { return zarp::ZARPClockSource::toZarpTimeNs(t); }
