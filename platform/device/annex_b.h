#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Device {

// Appends one encoded access unit to an Annex B elementary stream. Units
// already in Annex B (a start code first) are copied; units of NAL units
// with four-byte big-endian lengths get a start code in place of each
// length; anything else is copied unchanged.
void appendAnnexB(std::vector<uint8_t>& stream, const uint8_t* unit, size_t size);

} // namespace Device
