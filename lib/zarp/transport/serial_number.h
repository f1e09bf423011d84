// Comparison of counters that wrap: the 16-bit frame counters and the 32-bit
// protocol time in ms. Two values compare by the signed distance between
// them, so the order holds across the wrap as long as they lie less than half
// the range apart.
#pragma once

#include <cstdint>

namespace zarp {

// The signed distance from b to a: positive when a follows b.
inline int32_t serialDistance16(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)); }
inline int64_t serialDistance32(uint32_t a, uint32_t b) { return int32_t(uint32_t(a - b)); }

// a comes after b.
inline bool serialAfter16(uint16_t a, uint16_t b) { return serialDistance16(a, b) > 0; }
inline bool serialAfter32(uint32_t a, uint32_t b) { return serialDistance32(a, b) > 0; }
// a is b or comes before it.
inline bool serialNotAfter32(uint32_t a, uint32_t b) { return serialDistance32(a, b) <= 0; }

// A 16-bit counter seen beside a reference on a line that does not wrap: the
// reference's value moved by the signed distance.
inline int64_t serialUnwrap16(uint16_t value, int64_t reference) {
  return reference + serialDistance16(value, uint16_t(reference));
}

}  // namespace zarp
