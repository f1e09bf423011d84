// One ZARP streaming session of the device with one ZARP server (a cloud
// production server, or another device in the direct modes). It owns the
// session's UDP device, client transmission control and device endpoint,
// enciphers and deciphers every datagram with the session key, orders
// received audio and video for delivery at a steady delay, sends bundles
// with the buffer-time and user-latency control packets, keeps the clocks
// in step and reports to its ZARPClientDelegate.
//
//   ZARPClient client(&delegate, &poster, 10, "eth0", "");
//   client.startClient(deviceType, zarpID, "10.0.0.2", keyBase64, "none", 1, 120, 255, true, "", kZarpPort);
//   client.send({video}, videoChannel, timestampMs, 20000000, 50.0);   // once connected
//   // delegate.didReceive(bundle) on the delivery threads
//
// Only one client exists at a time: the transport's run flags are the
// process's.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/log_rate_limit.h"
#include "zarp/client/client_thread.h"
#include "zarp/client/control_repeat_gate.h"
#include "zarp/client/flight_time.h"
#include "zarp/client/node_table.h"
#include "zarp/client/rx_order.h"
#include "zarp/client/zarp_client_delegate.h"
#include "zarp/transport/client_transmission_control.h"
#include "zarp/transport/datagram_intake.h"
#include "zarp/transport/device_endpoint.h"
#include "zarp/transport/udp_device.h"

namespace zarp {

class ZARPClient : public SingleDeviceEndPointDelegate,
                   public UDPDeviceDelegate,
                   public SingleNetworkTransmissionDeviceDelegate,
                   public StatsEngineOwner {
 public:
  static constexpr uint32_t kMinDeliveryLatencyMs = 20;
  static constexpr uint32_t kInitialDeliveryLatencyMs = 120;
  static constexpr std::chrono::microseconds kDeliveryPeriod{2000};

  // Sets the library's run flags. The poster may be null.
  ZARPClient(ZARPClientDelegate* delegate, ZARPStatsPoster* poster, uint32_t statsValue,
             const std::string& interfaceName, const std::string& directPeerAddress);
  // Clears the run flags, stops and joins every thread of the session, then
  // releases its devices, endpoint and transmission control.
  ~ZARPClient() override;
  // The destructor's teardown, for a derived client whose own members must
  // outlive the threads; idempotent.
  void shutdown();
  ZARPClient(const ZARPClient&) = delete;
  ZARPClient& operator=(const ZARPClient&) = delete;

  // Starts the session towards the server; a session already running is
  // stopped and released first. False when the key is too short for a
  // datagram (logged) or the UDP device does not start.
  bool startClient(uint32_t deviceType, uint32_t zarpID, const std::string& serverAddress,
                   const std::string& sessionKeyBase64, const std::string& statsLevel, int32_t statsInterval,
                   int32_t latencyMs, uint32_t rxBundleTag, bool isReceivingEnabled, const std::string& startText,
                   uint16_t port);
  // A new encoder for the two-byte stream key, or null without a session.
  StreamEncoder* createOutgoingStreamEncoder(const StreamID& id);
  StreamEncoder* netIOEncoder() const { return netIOEncoder_; }

  // Sends one bundle of the encoders' current streams (kind: the channel,
  // 0 video, 1 audio). The encoder list stays the caller's.
  void send(const std::vector<StreamEncoder*>& encoders, uint8_t kind, uint32_t timestampMs, uint64_t frameDurationNs,
            double fps);
  void triggerDidStartCallbackServerRunning();
  void updateZarpSettingsFromCloud(const std::string& sessionKeyBase64, const std::string& statsLevel,
                                   int32_t statsInterval, int32_t latencyMs, bool isReceivingEnabled);

  uint32_t connectionQuality();
  uint32_t numOfReceivers();
  uint64_t txWindowNs();
  void resetLinkTest();

  // SingleDeviceEndPointDelegate
  void didReceiveBundle(std::unique_ptr<StreamBundle> bundle, uint32_t deviceID) override;
  void didStart() override;
  void didRemove(uint32_t zarpID) override;
  void didConnect(uint32_t zarpID) override;
  void didDisconnect(uint32_t zarpID) override;
  void retunTransmissionLatency(uint32_t zarpID, uint32_t latency, uint32_t maxPingTime) override;
  // UDPDeviceDelegate
  void networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t interfaceIndex,
                                  uint32_t receiveTimeMs) override;
  // SingleNetworkTransmissionDeviceDelegate
  void send(const uint8_t* buffer, uint32_t length, const sockaddr_in& destination, const UDPDeviceID* device) override;
  int SendTimingPacket(const TimingPacket& packet, uint8_t flag, const sockaddr_in& destination,
                       const UDPDeviceID* device) override;
  // StatsEngineOwner
  void forwardLinkStatsReport(std::unique_ptr<LinkStatsReport> report) override;

  void sendBufferTimeValueToTheServer(uint64_t bufferTimeNs);
  void sendMonitorUserCustomLatencyValueToTheServer(int16_t latencyMs);
  void setDeliveryLatency(uint32_t ms);
  uint32_t flightTimeCalc(uint32_t ms, bool video);
  void performTimeSync(int32_t threadID);

  // State, for the program and tests.
  bool connected() const { return connected_.load(); }
  int32_t clientInternalID() const { return clientInternalID_; }
  uint32_t deliveryLatencyMs() const { return deliveryLatencyMs_.load(); }
  uint32_t measuredFlightTimeMs();
  uint32_t maxLatencyMs() const { return maxLatencyMs_.load(); }
  uint32_t rxQueueCapInForce(bool video) const;
  int32_t expectedQueueSize(bool video) const {
    return video ? expectedVideoQueueSize_.load() : expectedAudioQueueSize_.load();
  }
  size_t rxQueueSize(bool video);
  // Bundles of one kind lost so far because their queue reached its cap
  // and was emptied.
  uint64_t rxBundlesDroppedAtCap(bool video);
  const NodeCommunicationDetails& nodeDetails() const { return nodeDetails_; }
  const std::vector<uint8_t>& sessionKey() const { return sessionKey_; }
  SingleDeviceEndPoint* endpoint() { return endpoint_.get(); }
  ClientTransmissionControl* transmissionControl() { return transmissionControl_.get(); }
  UDPDeviceBSD* primaryDevice() { return ownUdpDevice_.get(); }
  // Sync threads alive in the process (all clients).
  static int liveSyncThreads();

 protected:
  // Enciphers a plain datagram and sends it on the primary device; false
  // when the key cannot cover it or nothing is started.
  bool sendEnciphered(const uint8_t* data, uint32_t length, const sockaddr_in& destination);

 private:
  void stopSession();
  void startSyncThread();
  void stopSyncThread();
  void startDeliveryThread(bool video);
  void stopDeliveryThreads();
  void deliveryStep(bool video, int32_t threadID);
  void ingestRxBundleInOrder(bool video, QueuedBundle entry);
  std::unique_ptr<StreamBundle> getNext(bool video, uint32_t nowMs);
  void clearAllRxBuffer(bool video);
  void releaseBufferedNotYetDeliveredBundles();
  void informStatsEngine(uint64_t frameDurationNs, uint64_t latencyNs, double fps);
  void reportQualityIfChanged(uint32_t quality, uint32_t receivers);
  void sendControlPacket(uint8_t subtype, uint16_t value, const char* tag);
  bool fromSessionServer(const sockaddr_in& source) const;
  uint32_t connectionQualityUnlocked();

  ZARPClientDelegate* delegate_;
  ZARPStatsPoster* poster_;
  const uint32_t statsValue_;
  const std::string interfaceName_;
  const std::string directPeerAddress_;
  int32_t clientInternalID_;

  // The session: built by startClient, released by stopSession. The sending
  // thread's entries hold sessionMutex_ shared; start and teardown hold it
  // alone. The library's own threads never take it: they are joined before
  // anything they use is released.
  std::shared_mutex sessionMutex_;
  UDPDeviceID ownUdpDeviceID_{0};
  std::unique_ptr<UDPDeviceBSD> ownUdpDevice_;
  std::unique_ptr<ClientTransmissionControl> transmissionControl_;
  std::unique_ptr<SingleDeviceEndPoint> endpoint_;
  // The endpoint as the listener sees it: null until it stands and from
  // the start of teardown.
  std::atomic<SingleDeviceEndPoint*> liveEndpoint_{nullptr};
  NodeCommunicationDetails nodeDetails_;
  std::vector<uint8_t> sessionKey_;
  std::string serverAddress_;
  uint32_t zarpID_ = 0;
  uint32_t rxBundleTag_ = 255;
  std::atomic<bool> isReceivingEnabled_{false};
  StreamEncoder* netIOEncoder_ = nullptr;

  std::atomic<bool> connected_{false};
  std::atomic<bool> didStartGiven_{false};
  std::atomic<bool> videoSent_{false};
  std::atomic<int16_t> zarpLatencyValueMs_{0};
  std::atomic<uint64_t> zarpLatencyValueNs_{0};
  std::atomic<uint64_t> bufferTimeNs_{0};
  std::atomic<uint64_t> txWindowNs_{0};
  std::atomic<uint32_t> deliveryLatencyMs_{kInitialDeliveryLatencyMs};
  std::atomic<uint32_t> lastLoggedDeliveryLatency_{0xFFFFFFFF};
  std::atomic<uint32_t> maxLatencyMs_{3000};
  std::atomic<int32_t> expectedAudioQueueSize_{0};
  std::atomic<int32_t> expectedVideoQueueSize_{0};

  std::mutex statsMutex_;  // guards the last values handed to the statistics engine
  double lastStatsFps_ = 0;
  uint64_t lastStatsFrameDurationNs_ = 0;
  uint64_t lastStatsLatencyNs_ = 0;

  ControlRepeatGate bufferTimeGate_;
  ControlRepeatGate userLatencyGate_;
  std::mutex lastSendMutex_;  // guards lastSendAddress_ and lastSendKnown_
  sockaddr_in lastSendAddress_{};
  bool lastSendKnown_ = false;
  std::mutex timingMutex_;  // guards sentTimingBytes_
  std::deque<std::vector<uint8_t>> sentTimingBytes_;

  // guards the receive queues, the in-order checks, the flight-time state,
  // the last reported quality and receiver count and the counts of bundles
  // lost at the queue cap
  std::mutex rxMutex_;
  RxBundleQueue videoRxQueue_, audioRxQueue_;
  InOrderCheck videoOrder_{"video"}, audioOrder_{"audio"};
  FlightTimeEstimator flightTime_;
  uint32_t lastQuality_ = 1;
  uint32_t lastNumOfReceivers_ = 0;
  uint64_t videoDroppedAtCap_ = 0;
  uint64_t audioDroppedAtCap_ = 0;
  // A peer that floods the queues fills them again and again: told once per
  // log interval (video, audio).
  std::array<LogRateLimit, 2> rxCapLogLimits_;
  // Any host that reaches the port can send datagrams that are refused.
  LogRateLimit outsideLogLimit_;
  DatagramIntakeLogLimits intakeLogLimits_;
  std::mutex syncMutex_;

  ClientThread syncThread_;
  ClientThread videoDeliveryThread_;
  ClientThread audioDeliveryThread_;
};

}  // namespace zarp
