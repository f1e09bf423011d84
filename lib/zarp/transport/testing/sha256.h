// SHA-256 in hex, for tests that compare large outputs by digest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarp {
std::string sha256Hex(const std::vector<uint8_t>& bytes);
}
