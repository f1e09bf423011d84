// KSY clock synchronisation over one UDP device: a burst of timing requests,
// an (offset, rtt) sample from each response's four timestamps, and the
// average of the samples with the smallest rtt reported to the delegate. In
// the local-transmit mode the same class answers the requests of receivers.
//
// Owned jointly by its creator and by the worker thread of a sync: the
// delegate may drop its reference inside a report.
//
//   auto sync = std::make_shared<KSYSynchroniserClient>(&delegate);
//   sync->startSync(deviceID, serverAddress, &udpDeviceID);
//   ... sync->ingest(...) for every timing packet of that device ...
//   sync->cancel();  // no further delegate calls once it returns
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zarp/transport/control_packets.h"
#include "zarp/transport/udp_device.h"

namespace zarp {

struct KSYTimingSample {
  int64_t offset;
  int64_t rtt;
};

class KSYSynchroniserDelegate {
 public:
  virtual ~KSYSynchroniserDelegate() = default;
  // Sends the packet to the address on the device.
  virtual void send(std::unique_ptr<TimingPacket> packet, uint8_t flag, const sockaddr_in& to,
                    const UDPDeviceID* device) {
    (void)packet, (void)flag, (void)to, (void)device;
  }
};

class KSYSynchroniserClientDelegate : public KSYSynchroniserDelegate {
 public:
  virtual void timeSyncDidFail(const UDPDeviceID* device) { (void)device; }
  virtual void timeSyncDidComplete(const UDPDeviceID* device, int64_t averageOffset, int64_t averageRtt) {
    (void)device, (void)averageOffset, (void)averageRtt;
  }
  virtual void reportSyncStats(const UDPDeviceID* device, uint64_t value) { (void)device, (void)value; }
};

class KSYSynchroniserClient : public std::enable_shared_from_this<KSYSynchroniserClient> {
 public:
  static constexpr uint32_t kRequestSpacingMs = 8;
  static constexpr uint32_t kResponsesPerSecond = 200;

  KSYSynchroniserClient() = default;
  explicit KSYSynchroniserClient(KSYSynchroniserClientDelegate* delegate) : delegate_(delegate) {}
  virtual ~KSYSynchroniserClient();

  // Must be held by a shared_ptr.
  void startSync(uint32_t deviceValue, const sockaddr_in& server, const UDPDeviceID* device);
  void ingest(std::unique_ptr<TimingPacket> packet, const sockaddr_in& from, const UDPDeviceID* device,
              uint32_t receiveTime, uint64_t channelHash);
  void endSync(bool timedOut, uint32_t objectId);
  void sendTimingPacket(uint32_t objectId);
  // No delegate call and no send after it returns; wakes the worker.
  void cancel();
  // Waits until no worker thread of this synchroniser runs (never call it
  // from a delegate call of this synchroniser).
  void waitIdle();
  // True when no worker thread of this synchroniser runs. A sync that has
  // ended may still have one: it sends the rest of its requests.
  bool idle() const;

  static KSYTimingSample calculateAverageTimeOffset(std::vector<KSYTimingSample> samples);
  // A sample from the four timestamps (no wrap-around correction).
  static KSYTimingSample sample(uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4);

  uint32_t getObjID() const;
  bool inProgress() const;
  bool succeeded() const;
  size_t sampleCount() const;

  double timeoutSeconds = 6.0;
  uint32_t packetsPerSync = 15;
  uint32_t samplesToComplete = 8;

 private:
  void work(uint32_t objectId, uint64_t startMs);
  // Sleeps until the monotonic time (ms); false when cancelled (or, with
  // whileInProgress, when the sync has ended).
  bool waitUntil(uint64_t monotonicMs, bool whileInProgress);

  KSYSynchroniserClientDelegate* delegate_ = nullptr;  // cleared by cancel
  std::atomic<bool> destroyed_{false};
  int64_t averageOffset_ = 0;
  int64_t averageRtt_ = 0;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  uint32_t objectId_ = 0;
  uint32_t deviceValue_ = 0;
  bool succeeded_ = false;
  bool inProgress_ = false;
  bool cancelled_ = false;
  // Counts the running workers; a worker lets go of the synchroniser before
  // it counts itself out, so that none runs once waitIdle returns.
  struct WorkerCount {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<WorkerCount> workers_ = std::make_shared<WorkerCount>();
  const UDPDeviceID* udpDevice_ = nullptr;
  sockaddr_in replyAddress_{};
  std::vector<KSYTimingSample> syncStats_;
  // Protocol-time bounds of each request of the current sync (its T1 lies
  // between them), and whether a response used it. A request is entered
  // before it is sent: its response can come back before the send returns
  // (the sender's thread put off on a busy machine), and until then its
  // upper bound is open.
  struct SentRequest {
    uint32_t before, after;
    bool open;
    bool answered;
  };
  std::vector<SentRequest> sent_;
  uint64_t responseWindowStartMs_ = 0;
  uint32_t responsesInWindow_ = 0;
};

}  // namespace zarp
