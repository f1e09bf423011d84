// How a ZARP client reports to the application. Calls arrive on the
// library's threads (watchdog, UDP listener, delivery threads, the sending
// thread). A delivered bundle belongs to the delegate from then on.
#pragma once

#include <cstdint>
#include <memory>

#include "zarp/transport/link_stats.h"
#include "zarp/transport/stream_bundle.h"

namespace zarp {

class ZARPClientDelegate {
 public:
  virtual ~ZARPClientDelegate();
  virtual void didStart() {}
  virtual void didRemove() {}
  virtual void didConnect() {}
  virtual void didDisconnect() {}
  virtual void didReceive(std::unique_ptr<StreamBundle> bundle) { (void)bundle; }
  virtual void didConnectionQualityChange(uint32_t quality, uint32_t numOfReceivers) {
    (void)quality, (void)numOfReceivers;
  }
};

// Where the client's statistics reports go (the cloud device client's show
// connection).
class ZARPStatsPoster {
 public:
  virtual ~ZARPStatsPoster() = default;
  virtual void postStats(const LinkStatsReport& report) = 0;
};

}  // namespace zarp
