#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace CloudUpload {

// A file's cloud id travels as four 32-bit words on the co-processor's
// messages and as 36-character text (8-4-4-4-12 lower-case hexadecimal
// digits) everywhere else.

// The text of the words: eight lower-case digits per word, hyphens at 8, 13,
// 18 and 23. All-zero words (no id) give the empty text, and so does a count
// too small for the hyphens (logged).
std::string cloudIdToString(const uint32_t* words, size_t count);

// The words of the text; hyphens anywhere are ignored. STATUS_INVALID_PARAMETER
// (logged, nothing written) unless exactly 8 * count lower-case hexadecimal
// digits remain.
StatusT parseCloudId(std::string_view text, uint32_t* words, size_t count);

// The hyphen positions of the text form as the messages carry them: the
// bytes 8, 13, 18, 23, lowest first.
void cloudIdHyphenPositions(uint32_t& out);

} // namespace CloudUpload
