#pragma once

#include <cstdint>

// CRC-32 (ISO-HDLC, as zlib computes it), continuing from crc; 0 starts anew.
uint32_t crc32(uint32_t crc, const void* data, uint32_t length);

// The raw table step without the complements, for callers that keep the
// register themselves.
uint32_t crc32Update(uint32_t reg, const void* data, uint32_t length);
