#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zarp/client/zarp_format_codes.h"

// The 7-byte ADTS header (MPEG-4 AAC LC, no CRC, one raw data block, buffer
// fullness 0x7FF) that frames one raw AAC frame for a decoder.
constexpr size_t kAdtsHeaderSize = 7;

// The sampling-frequency index of a rate in Hz; 15 (explicit, which ADTS
// cannot carry) when the rate has none.
unsigned adtsSamplingFrequencyIndex(unsigned sampleRateHz);
// The rate in Hz of a ZARP sample-rate code; 0 for an unknown code.
unsigned sampleRateHz(Au_SampleRate rate);

// Writes the header for a frame of `payloadLength` bytes (the frame-length
// field counts the header too). False, writing nothing, when the rate has no
// index, the channel count is not 1 to 7, or the frame exceeds 13 bits.
bool writeAdtsHeader(uint8_t* out, unsigned sampleRateHz, unsigned channels, size_t payloadLength);
