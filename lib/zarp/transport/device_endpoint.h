// The media endpoint of one ZARP connection on one UDP device. Sending: each
// bundle becomes fountain-coded code-symbol packets handed to transmission
// control. Receiving: code symbols feed one decoder per bundle; a decoded
// bundle goes to the delegate and is answered at once with decoder
// statistics; timing, statistics, feedback and heartbeat packets go to the
// parts that consume them. Its connection watchdog tells the delegate of
// connection and disconnection.
//
//   SingleDeviceEndPoint endpoint(&control, zarpID, &delegate, ConnectionTiming{});
//   StreamEncoder* video = endpoint.addStreamEncoder(StreamID(0, t_video));
//   video->addStreamWithNextIndex(nullptr, frame, size, nullptr);
//   endpoint.sendBundle(videoChannel, timestampMs, 33333333, {video}, 0);
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "util/log_rate_limit.h"
#include "zarp/transport/client_transmission_control.h"
#include "zarp/transport/connection_watchdog.h"
#include "zarp/transport/seagull_codec.h"
#include "zarp/transport/stream_bundle.h"

namespace zarp {

class SingleDeviceEndPointDelegate {
 public:
  virtual ~SingleDeviceEndPointDelegate() = default;
  virtual void didReceiveBundle(std::unique_ptr<StreamBundle> bundle, uint32_t deviceID) {
    (void)bundle, (void)deviceID;
  }
  virtual void didStart() {}
  virtual void didRemove(uint32_t deviceID) { (void)deviceID; }
  virtual void didConnect(uint32_t deviceID) { (void)deviceID; }
  virtual void didDisconnect(uint32_t deviceID) { (void)deviceID; }
  virtual void retunTransmissionLatency(uint32_t deviceID, uint32_t latency, uint32_t maxPingTime) {
    (void)deviceID, (void)latency, (void)maxPingTime;
  }
};

class SingleDeviceEndPoint : public ClientTransmissionControlDelegate {
 public:
  static constexpr uint64_t kStaleDecoderMs = 5000;

  SingleDeviceEndPoint(ClientTransmissionControl* control, uint32_t deviceID, SingleDeviceEndPointDelegate* delegate,
                       const ConnectionTiming& timing);
  ~SingleDeviceEndPoint() override;
  SingleDeviceEndPoint(const SingleDeviceEndPoint&) = delete;
  SingleDeviceEndPoint& operator=(const SingleDeviceEndPoint&) = delete;

  // Stops the watchdog's thread; teardown calls it before anything else.
  void stopWatchDog();

  StreamEncoder* addStreamEncoder(const StreamID& id);
  void sendBundle(uint8_t channel, uint32_t timestamp, uint64_t txWindowNs, const std::vector<StreamEncoder*>& streams,
                  uint64_t muxWindowNs);
  void ingestUDPPacket(std::unique_ptr<ZARPPacket> packet, const sockaddr_in& from, const UDPDeviceID* device,
                       int32_t length, uint32_t receiveTime);
  void timeSyncDidComplete(bool success) override;
  uint8_t connectionActiveValue() const;
  void performTimeSync();
  ClientTransmissionControl* transmissionControl() const;
  // How long the connection watchdog's ticks were held, all told.
  int64_t watchdogHeldMs() const;
  uint32_t deviceID() const { return deviceID_; }
  int queryStub(int) const { return 0; }
  void debugPrintAllActiveDecoders();

  void sendHeartbeatUnsafe();
  // The next bundle on the channel goes out with this frame counter (a
  // sender restarting, or one driven across the counter's wrap).
  void presetFrameCounter(uint8_t channel, uint16_t next);
  // Frees the decoders that heard nothing for 5 s.
  void removeStaleDecoders();
  size_t decoderCount();
  uint32_t reportedLatency() const { return reportedLatency_.load(); }
  uint32_t reportedMaxPingTime() const { return reportedMaxPingTime_.load(); }
  // Bundles sent off their pace (video, audio): the warning is rate-limited.
  uint64_t offPaceBundles(bool video) const { return offPaceBundles_[video ? 0 : 1].load(); }

 private:
  struct DecoderEntry {
    std::shared_ptr<SeagullDecoder> decoder;
    uint64_t lastMonotonicMs = 0;
  };

  void sendBundleUnsafe(uint8_t channel, uint32_t timestamp, uint64_t txWindowNs,
                        const std::vector<StreamEncoder*>& streams, uint64_t muxWindowNs);
  void ingestUDPPacketUnsafe(std::unique_ptr<ZARPPacket> packet, const sockaddr_in& from, const UDPDeviceID* device,
                             int32_t length, uint32_t receiveTime);
  bool ingestCodeSymbol(std::unique_ptr<SeagullCodeSymbolPacket> packet, const sockaddr_in& from,
                        const UDPDeviceID* device);
  std::shared_ptr<SeagullDecoder> getOrCreateDecoder(const SeagullCodeSymbolPacket& packet);
  void decoderCompletionHandler(std::unique_ptr<uint8_t, void (*)(void*)> block, uint32_t length,
                                const SequenceDecoderID& key, uint32_t firstPacketTimeMs);
  void sendDecoderStats(const SequenceDecoderID& key);
  void handshakerConnectionChanged(bool connected);
  void refreshLastReceived();
  void refreshLastSent();
  bool fromSessionPeer(const UDPDeviceID* device, const sockaddr_in& from) const;
  void pacingCheck(uint64_t& last, uint64_t txWindowNs, uint64_t muxWindowNs, uint16_t sequence, bool video);

  uint32_t deviceID_ = 0;
  SingleDeviceEndPointDelegate* delegate_ = nullptr;
  ClientTransmissionControl* control_ = nullptr;
  std::mutex mutex_;  // guards decoders_ and lastStaleSweepMs_
  std::atomic<uint32_t> reportedLatency_{0};
  std::atomic<uint32_t> reportedMaxPingTime_{0};
  uint64_t lastVideoSendTime_ = 0;
  uint64_t lastAudioSendTime_ = 0;
  // A loaded machine sends every bundle off its pace: each counted, and
  // told once per log interval (video, audio).
  std::array<std::atomic<uint64_t>, 2> offPaceBundles_{};
  std::array<LogRateLimit, 2> pacingLogLimits_;
  std::unique_ptr<ConnectionWatchDog> watchdog_;
  std::mutex encodersMutex_;  // guards encoders_ and replacedEncoders_
  std::unordered_map<uint16_t, std::unique_ptr<StreamEncoder>> encoders_;
  std::vector<std::unique_ptr<StreamEncoder>> replacedEncoders_;
  // One counter per possible channel: sends on different channels never
  // change a shared table.
  std::array<std::atomic<uint16_t>, 16> frameCounters_{};
  std::array<std::atomic<bool>, 16> frameCounted_{};
  std::unordered_map<uint32_t, DecoderEntry> decoders_;
  uint64_t lastStaleSweepMs_ = 0;
};

}  // namespace zarp
