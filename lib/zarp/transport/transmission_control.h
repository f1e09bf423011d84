// Stands between the device endpoint and the connection's sending devices:
// hands each frame to the sending device, sends statistics packets at once,
// takes a frame out of the send queues when the receiver acknowledges it,
// counts multi-unicast acknowledgements, keeps the times of the last
// reception and transmission for the watchdog, and owns the statistics
// engine and (once the client transmission control has made them) the
// sending devices.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarp/transport/network_transmission_device.h"
#include "zarp/transport/stats_engine.h"

namespace zarp {

class TransmissionControl {
 public:
  static constexpr size_t kMaxPerformanceRecords = 20;

  TransmissionControl() = default;
  virtual ~TransmissionControl();
  TransmissionControl(const TransmissionControl&) = delete;
  TransmissionControl& operator=(const TransmissionControl&) = delete;

  virtual SingleNetworkTransmissionDevice* singleNetworkTransmissionDevice(const UDPDevice* device);
  virtual void dataHasBeenReceived(const UDPDeviceID* device, const sockaddr_in& from, int32_t length);

  void initStatsEngine(StatsEngineOwner* owner, uint32_t value, const std::string& name, int32_t number);
  StatsEngine* statsEngine() { return statsEngine_.get(); }
  void setNumOfReceivers(uint32_t count) { numOfReceivers_.store(count); }
  uint32_t numOfReceivers() const { return numOfReceivers_.load(); }

  void transmitDataFrame(const std::vector<uint8_t*>& packets, int32_t packetLength,
                         std::unique_ptr<ChannelSequenceID> key, uint64_t txWindowNs, FramePayload payload,
                         uint64_t muxWindowNs, bool requiresEncoder, float factor);
  void sendStatsImmediately(uint64_t destinationKey, std::unique_ptr<TransmissionStatsPacket> packet);
  void removeFromTransmissionQueue(const ChannelSequenceID* key);
  void updateMultiUnicastDestAddresses(const ChannelSequenceID* key);
  bool multiUnicastCanCallRemove(const ChannelSequenceID* key);
  void transmissionStatsPacketReceivedFromRemote(std::unique_ptr<TransmissionStatsPacket> packet,
                                                 std::unique_ptr<UDPChannelDescriptor> sender);
  void addPerformanceMetricsForRecievedPacket(const UDPChannelDescriptor* channel);
  ChannelPerformanceMetrics* channelPerformanceMetrics(uint64_t key);
  void eraseChannelPerformanceMetrics(uint64_t key);
  size_t performanceRecordCount();
  void updateLastSendTime();

  uint64_t lastReceiveTimeMs() const { return lastReceiveTime_.load(); }
  uint64_t lastSendTimeMs() const { return lastSendTime_.load(); }
  const std::set<uint64_t>& destinationKeys() const { return destinationKeys_; }

  // The sending devices' figures; each asks every device and keeps the last
  // device's answer (0 without devices).
  uint64_t maxAckDelay();
  uint32_t acknowledgedFrameCount();
  uint32_t retiredFrameCount();
  uint32_t remainingPackets(uint16_t sequence, uint8_t channel);
  uint32_t videoQueueLength();
  float sendRateMbps();

  // Teardown: stops every sending device's thread, then releases them all.
  void stopDevices();
  void releaseDevices();

 protected:
  // Filled before traffic starts, then only read (and emptied at teardown).
  std::set<uint64_t> destinationKeys_;
  std::map<int32_t, std::unique_ptr<SingleNetworkTransmissionDevice>> devices_;

 private:
  std::atomic<uint64_t> lastReceiveTime_{0};
  std::atomic<uint64_t> lastSendTime_{0};
  std::unique_ptr<StatsEngine> statsEngine_;
  std::mutex ackMutex_;      // guards ackCounts_
  std::mutex metricsMutex_;  // guards the performance table and list
  std::atomic<uint32_t> numOfReceivers_{0};
  // Keyed by channel and sequence: audio and video reports of one sequence
  // number are different frames.
  std::unordered_map<uint64_t, int32_t> ackCounts_;
  std::unordered_map<uint64_t, ChannelPerformanceMetrics*> performanceTable_;
  std::deque<std::pair<uint64_t, std::unique_ptr<ChannelPerformanceMetrics>>> performanceList_;
  double throughput_ = 80000000.0;
};

}  // namespace zarp
