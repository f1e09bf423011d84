// The sending side of one UDP device: every outgoing frame (the code symbols
// of a bundle, or one control packet) is wrapped in a PacketsContainer,
// staged per channel, fed into thirty sending queues and paced out by the
// device's own send-loop thread, which hands each due packet to the
// delegate. Statistics and timing packets go out at once. The device also
// measures what it sends for the transmission control.
//
//   SingleNetworkTransmissionDevice device(&delegate, &udpDeviceID);
//   device.destinationAddress = server;
//   device.stageDataFrame(packets, length, txWindowNs, std::move(id), std::move(payload), 0, factor);
//   ...
//   device.stop();                                  // joins the send loop
//   device.deleteVecToDeleteVectorsWhenRelease();   // frees what it still holds
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/log_rate_limit.h"
#include "zarp/transport/control_packets.h"
#include "zarp/transport/packets_container.h"
#include "zarp/transport/udp_device.h"

namespace zarp {

// Implemented by the ZARP client; called with no lock of the device held.
class SingleNetworkTransmissionDeviceDelegate {
 public:
  virtual ~SingleNetworkTransmissionDeviceDelegate() = default;
  // One datagram on the UDP device; the buffer is the device's.
  virtual void send(const uint8_t* buffer, uint32_t length, const sockaddr_in& destination, const UDPDeviceID* device) {
    (void)buffer, (void)length, (void)destination, (void)device;
  }
  // Serialises and sends one timing packet; 1 when sent.
  virtual int SendTimingPacket(const TimingPacket& packet, uint8_t flag, const sockaddr_in& destination,
                               const UDPDeviceID* device) {
    (void)packet, (void)flag, (void)destination, (void)device;
    return 0;
  }
};

bool isValidChannelID(uint32_t channel);

class SingleNetworkTransmissionDevice {
 public:
  static constexpr int kQueueCount = 30;
  static constexpr uint32_t kPassPeriodUs = 50;
  // The longest sleep of a send loop with nothing due: how soon it sees its
  // run flags cleared.
  static constexpr uint32_t kIdlePassPeriodUs = 10000;
  static constexpr size_t kMaxStagedPerChannel = 60;
  static constexpr size_t kDeferredFrames = 10;

  // No thread, object id 0.
  SingleNetworkTransmissionDevice();
  // Starts the send loop (when there is a delegate).
  SingleNetworkTransmissionDevice(SingleNetworkTransmissionDeviceDelegate* delegate, const UDPDeviceID* id);
  virtual ~SingleNetworkTransmissionDevice();
  SingleNetworkTransmissionDevice(const SingleNetworkTransmissionDevice&) = delete;
  SingleNetworkTransmissionDevice& operator=(const SingleNetworkTransmissionDevice&) = delete;

  // Stops the send loop and waits for it; idempotent.
  void stop();

  // Takes the frame; the packet list is copied.
  void stageDataFrame(const std::vector<uint8_t*>& packets, int32_t packetLength, uint64_t txWindowNs,
                      std::unique_ptr<ChannelSequenceID> id, FramePayload payload, uint64_t muxWindowNs,
                      float redundancyFactor);
  void sendTransmissionStatsPacket(std::unique_ptr<TransmissionStatsPacket> packet);
  // Sends to destination (the server, or the requester a response answers).
  int sendTimingPacket(const TimingPacket& packet, const sockaddr_in& destination);
  void deleteVecToDeleteVectorsWhenRelease();

  // Feedback: the frame leaves the queues (true when found).
  bool removeFromSendingQueues(const ChannelSequenceID& id);

  // One pass of the send loop; a pass for another object id does nothing.
  void sendLoop(int32_t objectId);

  // Statistics (each takes the staging lock).
  int64_t maxFrameDelayMs();
  uint32_t takeCompletedCount();
  uint32_t takeStoppedByFeedbackCount();
  uint32_t stagedVideoCount();
  uint32_t takePacketCount(uint16_t sequence, uint8_t channel);
  float sendRateMbps();
  // Frames in the sending queues and staged, all channels.
  size_t framesInFlight();

  int32_t objectId() const { return singleTxDeviceObjectId_; }
  const UDPDeviceID* udpDeviceID() const { return udpDeviceID_; }
  bool muxEnabled();
  uint8_t triggerSpeedingUp() const { return triggerSpeedingUp_; }

  sockaddr_in destinationAddress{};

 private:
  using Queue = std::unordered_map<ChannelSequenceID*, std::unique_ptr<PacketsContainer>>;
  struct Collected {
    uint8_t* buffer;
    uint32_t length;
  };

  void run();
  // Sleeps until the next pass: one pass period while a packet is due, else
  // until the next one falls due or a frame is staged or leaves a queue.
  void waitForNextPass();
  uint64_t nextDueNs(uint64_t nowNs);  // under the staging lock; UINT64_MAX for none
  void wakeSendLoop();
  void requestPass();  // under the staging lock: the loop runs a pass soon
  bool collectDuePackets(Queue& queue, std::vector<Collected>& collected, std::vector<PacketsContainer*>& finished);
  void retireContainer(Queue& queue, PacketsContainer* container, bool countAsStopped, bool recordStatistics);
  bool findAndRetire(Queue& queue, const ChannelSequenceID& id, bool countAsStopped);
  void refillSendingQueues();
  void enqueueContainer(Queue& queue, PacketsContainer* container);
  void deferRelease(FramePayload payload);
  void trimDeferred();
  void dropStagedChannel(uint8_t channel, const char* what, size_t count);
  std::vector<std::unique_ptr<PacketsContainer>>& staged(uint8_t channel) { return stagedContainers_[channel]; }
  // Statistics writers, under the staging lock.
  void noteVideoSendTime(uint16_t sequence);
  void recordFrameDelay(uint16_t sequence);
  void accountSentBytes(uint32_t bytes);

  const UDPDeviceID* udpDeviceID_ = nullptr;
  std::mutex stagingMutex_;  // guards everything below up to the thread
  std::unordered_map<uint16_t, int64_t> sendTimes_;
  std::vector<int64_t> frameDelaySamples_;
  int64_t maxFrameDelay_ = 0;
  int32_t singleTxDeviceObjectId_ = 0;
  uint32_t stoppedByFeedbackCount_ = 0;
  uint32_t completedCount_ = 0;
  bool muxEnabled_ = false;
  uint8_t triggerSpeedingUp_ = 0;
  std::unordered_map<uint16_t, uint32_t> videoPacketCounts_;
  std::unordered_map<uint16_t, uint32_t> audioPacketCounts_;
  SingleNetworkTransmissionDeviceDelegate* delegate_ = nullptr;
  std::map<uint8_t, std::vector<std::unique_ptr<PacketsContainer>>> stagedContainers_;
  uint32_t bytesSinceRateSample_ = 0;
  float sendRate_ = 0;
  uint32_t lastRateSampleMs_ = 0;
  std::array<Queue, kQueueCount> sendingQueues_;
  std::deque<FramePayload> deferredEncoders_;
  std::deque<FramePayload> deferredPacketLists_;
  std::vector<Collected> collected_;  // the pass's packets, reused
  std::condition_variable passWanted_;
  bool passRequested_ = false;  // a frame was staged or left a queue since the last pass
  // The backlog and overflow lines can come with every frame staged: each
  // is told once per interval, with the number held back. Video, audio,
  // transmission info.
  std::array<LogRateLimit, 3> backlogLogLimits_;
  std::array<LogRateLimit, 3> dropLogLimits_;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zarp
