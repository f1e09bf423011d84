// Feeds arbitrary bytes to the NetIO decoding a received stream goes
// through: text cut at NUL, JSON parse, kind, tally.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zarp/client/netio_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarp::NetIORecord record = zarp::decodeNetIOStream(data, size);
  if (record.type == 22 && (record.size != 2 || !record.payload)) std::abort();
  std::free(record.payload);
  return 0;
}
