#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/status.h"

// Splitting an Annex-B byte stream into NAL units. Both start-code forms
// (00 00 01 and 00 00 00 01) separate units; each unit is handed over with
// its own start code in front.

// Returns STATUS_NOTHING_TO_DO to stop the walk early.
using NalUnitCallback = std::function<StatusT(const uint8_t* unit, size_t size)>;

// Calls back once per unit. STATUS_NOT_FOUND when the data does not begin
// with a start code (nothing is called back); otherwise STATUS_OK, whatever
// the callback returned. A start code with nothing behind it is no unit.
StatusT forEachAnnexBNalUnit(const uint8_t* data, size_t size, const NalUnitCallback& callback);

// The length of the start code at the front of a unit (3 or 4), or 0 when
// the unit does not begin with one.
size_t annexBStartCodeLength(const uint8_t* unit, size_t size);

// The NAL unit type from the header behind the start code; 0 when the unit
// is too short to hold a header byte (or two for H.265).
unsigned h264NalUnitType(const uint8_t* unit, size_t size);
unsigned h265NalUnitType(const uint8_t* unit, size_t size);
