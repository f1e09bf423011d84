// Process-wide flags of the ZARP client that the transport reads: the run
// flags that keep the library's threads alive, and the connection mode that
// decides how UDP devices bind and send and which FEC factor the encoder uses.
#pragma once

#include <atomic>
#include <cstdint>

namespace zarp {

extern std::atomic<bool> zarpClientFlag;
extern std::atomic<bool> backOffRunFlag;
extern std::atomic<bool> udpListenerRunFlag;
extern std::atomic<bool> watchDogRunFlag;
extern std::atomic<bool> ksyRunFlag;
extern std::atomic<bool> sendLoopRunFlag;

// Local transmit modes, as the host numbers them.
enum class LocalTxMode : uint8_t { unicast = 0, broadcast = 1, multicast = 2, multiUnicast = 3, none = 255 };

// Connect type 1 (direct-view local transmit) and 2 (local receive); both
// clear for the cloud-based connection.
extern std::atomic<bool> zarpLocalTx;
extern std::atomic<bool> debugZarpLocalRx;
extern std::atomic<LocalTxMode> localTxMode;
// The local-transmit FEC value; 0 keeps the encoder's own factors.
extern std::atomic<double> localTxFecValue;

}  // namespace zarp
