#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// MAC addresses as 48-bit numbers (the first octet of the text form in bits
// 40-47; 0 for an unknown address) and their text form 00:1a:2b:3c:4d:5e.
namespace Mac {

// Six hexadecimal fields of 0 to 255 separated by ":"; 0 after a logged
// error for anything else.
uint64_t parse(const char* text, size_t length);

std::string toString(uint64_t mac);

} // namespace Mac
