/*
 * Turns the base64 text of a key into bytes, gathering six bits per character and writing out
 * three bytes for every four characters.
 */
#include "zarp/client/session_key.h"

namespace zarp {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<uint8_t> decodeSessionKey(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    // Blanks were skipped above, so they never reach this test and cannot end the key.
    int v = base64Value(c);
    if (v < 0) break;  // "=" or a stranger ends the key
    group = group << 6 | uint32_t(v);
    if (++count == 4) {
      out.push_back(uint8_t(group >> 16));
      out.push_back(uint8_t(group >> 8));
      out.push_back(uint8_t(group));
      group = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits: the upper 8 make a byte and the lower 4 are dropped.
  if (count == 2) {
    out.push_back(uint8_t(group >> 4));
  } else if (count == 3) {
    // "TWE" leaves 18 bits, 79236, which give the bytes 77 and 97; the lowest 2 bits are dropped.
    out.push_back(uint8_t(group >> 10));
    out.push_back(uint8_t(group >> 2));
  }
  return out;
}

}  // namespace zarp
