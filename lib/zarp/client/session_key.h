// The session key as the server hands it over: base64 text (standard
// alphabet). The key enciphers every datagram, so it must be at least as
// long as the longest datagram.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarp {

// A code symbol: 1024 bytes behind its 14 bytes of headers.
constexpr size_t kLongestDatagram = 1038;

// Decodes up to the first "=" or the first character outside the alphabet;
// line breaks and blanks are skipped (a key wrapped at 76 characters decodes
// whole). Four characters give three bytes, a final two or three give one or
// two, a single trailing one none.
std::vector<uint8_t> decodeSessionKey(const std::string& text);

}  // namespace zarp
