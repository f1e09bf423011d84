/*
 * Sleeps through nanosleep, which writes back the time left for each retry.
 */
#include "zarp/transport/interval_sleep.h"

#include <cerrno>
#include <ctime>

namespace zarp {

void sleepForUs(uint64_t us) {
  timespec t{time_t(us / 1000000), long(us % 1000000) * 1000};
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}

}  // namespace zarp
