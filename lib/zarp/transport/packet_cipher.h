// The datagram cipher: every ZARP datagram is XORed with the ZARP key, byte i
// with key byte i, just before it is sent and just after it is received. The
// key must be at least as long as the datagram. The key is never logged.
#pragma once

#include <cstdint>

namespace zarp {

// 1 on success; 0 (buffer unchanged, logged with both lengths) when the
// datagram is longer than the key.
int xorWithKey(uint8_t* buffer, uint32_t length, const uint8_t* key, unsigned keyLength, unsigned unit);

}  // namespace zarp

extern "C" int run_encrypt_decrypt(uint8_t* buffer, uint32_t length, const uint8_t* key, unsigned keyLength,
                                   unsigned unit);
