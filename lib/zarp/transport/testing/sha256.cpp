/*
 * Hashes the bytes with one OpenSSL EVP_Digest call and writes each digest byte as two lowercase
 * hex digits, high half first.
 */
#include "zarp/transport/testing/sha256.h"

#include <openssl/evp.h>

namespace zarp {

std::string sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  return out;
}

}  // namespace zarp
