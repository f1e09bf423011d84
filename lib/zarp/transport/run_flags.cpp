/*
 * Defines the process-wide atomics with their start values: the run flags start set, the client
 * flag and both connection-mode flags start clear.
 */
#include "zarp/transport/run_flags.h"

namespace zarp {

std::atomic<bool> zarpClientFlag{false};
std::atomic<bool> backOffRunFlag{true};
std::atomic<bool> udpListenerRunFlag{true};
std::atomic<bool> watchDogRunFlag{true};
std::atomic<bool> ksyRunFlag{true};
std::atomic<bool> sendLoopRunFlag{true};

std::atomic<bool> zarpLocalTx{false};
std::atomic<bool> debugZarpLocalRx{false};
std::atomic<LocalTxMode> localTxMode{LocalTxMode::none};
std::atomic<double> localTxFecValue{0.0};

}  // namespace zarp
