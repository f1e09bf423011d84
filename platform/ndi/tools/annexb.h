#pragma once

// Splits an H.264 or H.265 byte stream (start codes of 3 or 4 bytes) into
// access units, the way the sender tool hands them to the runtime.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NdiTools {

enum class Codec { kH264, kH265 };

struct AccessUnit {
    size_t offset; // into the stream, at its first start code
    size_t size;
    bool keyFrame; // holds an IDR (H.264) or IRAP (H.265) picture
    // The parameter sets in force for this unit, each with a 4-byte start
    // code: SPS, PPS (H.264) or VPS, SPS, PPS (H.265); empty until all were seen.
    std::vector<uint8_t> parameterSets;
};

std::vector<AccessUnit> splitAccessUnits(const uint8_t* stream, size_t size, Codec codec);

} // namespace NdiTools
