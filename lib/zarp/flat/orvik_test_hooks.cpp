// The test hooks of the flat interface: closing a websocket as the cloud's
// going away would, and starting a ZARP client without the cloud. They are
// off unless the host enables them, and then answer only the guard value.
#include <atomic>
#include <cstdint>

#include "zarp/flat/flat_context.h"
#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

namespace {

constexpr int32_t kDefaultGuard = 0x5A5E7E57;
std::atomic<bool> hooksEnabled{false};
std::atomic<int32_t> hooksGuard{kDefaultGuard};

// 0 when the hooks are on and the guard matches; else -1 (off) or the
// non-zero difference.
int32_t guardCheck(int32_t guard) {
  if (!hooksEnabled.load()) return -1;
  int64_t difference = int64_t(guard) - int64_t(hooksGuard.load());
  if (difference == 0) return 0;
  if (difference > INT32_MAX || difference < INT32_MIN) return difference > 0 ? INT32_MAX : INT32_MIN;
  return int32_t(difference);
}

}  // namespace

extern "C" {

void ORVIK_set_test_hooks(bool enabled, int32_t guard) {
  hooksGuard.store(guard);
  hooksEnabled.store(enabled);
}

int32_t ORVIK_debug_close_websocket(int32_t guard, ORVIK_client_context* context, int32_t websocketKind) {
  int32_t check = guardCheck(guard);
  if (check != 0) return check;
  if (context && context->deviceClient) context->deviceClient->debugGoingAwayClose(websocketKind);
  return 0;
}

int32_t __fake_zarp_start(int32_t guard, uint8_t localRx, uint8_t localTx) {
  zarp::zlog("\U0001F921DON'T CALL THIS ON AN ACTUAL RELEASE! FOR TESTING ONLY!", 4, "__fake_zarp_start");
  int32_t check = guardCheck(guard);
  if (check != 0) return check;
  zarp::debugZarpLocalRx.store(localRx != 0);
  zarp::zarpLocalTx.store(localTx != 0);
  return 1;
}

void fake_zarp_start(void* /*ignored*/, ORVIK_client_context* context, const char* serverAddress, uint32_t zarpID,
                     int32_t guard) {
  if (guardCheck(guard) != 0) return;
  zarp::consoleWrite(" fake_zarp_start \n\n");
  if (!context || !context->zarpClient) return;
  context->zarpClient->startClient(12, zarpID, serverAddress ? serverAddress : "", zarpflat::placeholderSessionKey(),
                                   "debug", 1, 500, 5, false, "", zarpflat::kZarpPort);
}

}  // extern "C"
