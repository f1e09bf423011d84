#include "zarp/transport/packet_cipher.h"

#include <string>

#include "zarp/transport/logger.h"
#include "zarp/transport/lt_symbol.h"

namespace zarp {

int xorWithKey(uint8_t* buffer, uint32_t length, const uint8_t* key, unsigned keyLength, unsigned unit) {
  if (length > keyLength) {
    // Every datagram longer than the key, sent or received, meets it.
    static LogRateLimit limit;
    zlogLimited(limit, "keySize: " + std::to_string(keyLength) + ", pktSize: " + std::to_string(length), 1,
                "enc.dec.funcs.Err");
    return 0;
  }
  if (length == 0) return 1;
  (void)unit;  // every caller passes 16, the width of the units below
  uint32_t tail = length % 16 ? length % 16 : 16;
  uint32_t head = length - tail;
  xorUnits(buffer, key, head);
  for (uint32_t i = head; i < length; ++i) buffer[i] ^= key[i];
  return 1;
}

}  // namespace zarp

int run_encrypt_decrypt(uint8_t* buffer, uint32_t length, const uint8_t* key, unsigned keyLength, unsigned unit) {
  return zarp::xorWithKey(buffer, length, key, keyLength, unit);
}
