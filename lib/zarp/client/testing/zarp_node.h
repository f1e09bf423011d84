// One end of a ZARP connection for tests: a ZARP client (the library's own
// wiring of UDP device, transmission control, endpoint and cipher) with
// hooks that let a test see and steer its datagrams and bundles. Tests
// drive it as the sender; the zarp-peer program runs one as the far end
// (a direct multi-unicast transmitter, which answers whoever has the key).
//
//   ZarpNode node({"veth0", "10.0.0.2", 7, key});
//   node.onConnection = [](bool up) { ... };
//   node.start();          // inside the network namespace
//   node.sendVideo(frame, timestampMs, 33333333, 0);
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarp/client/zarp_client.h"

namespace zarp {

struct ZarpNodeOptions {
  std::string interfaceName;
  std::string serverAddress;
  uint32_t zarpID = 0;
  std::vector<uint8_t> key;
  // Type 10 polls its socket every 50 us.
  uint32_t deviceType = 10;
  // Bundles go to onBundle as they complete, connected or not; else
  // through the client's ordered delivery.
  bool unordered = true;
  std::string statsLevel = "none";
  // A server's way: answer the address and port each valid datagram came
  // from, whatever the device's destinations.
  bool replyToSource = false;
  // What the session starts with: receiving enabled and the show's latency.
  bool receiving = false;
  int32_t latencyMs = 0;
};

class ZarpNode : public ZARPClient, private ZARPClientDelegate {
 public:
  explicit ZarpNode(ZarpNodeOptions options);
  ~ZarpNode() override;

  // Opens the UDP device (port 25605) and builds control and endpoint.
  bool start();

  // One video bundle of one stream, straight to the endpoint.
  void sendVideo(const std::vector<uint8_t>& frame, uint32_t timestampMs, uint64_t txWindowNs, uint64_t muxWindowNs);
  // Enciphers and sends a datagram to the server address (a transmitter:
  // to every receiver it learned).
  void sendRaw(std::vector<uint8_t> plain);

  SingleDeviceEndPoint* endpoint() { return ZARPClient::endpoint(); }
  ClientTransmissionControl* control() { return transmissionControl(); }
  UDPDeviceBSD* device() { return primaryDevice(); }
  uint64_t datagramsSent() const { return sent_.load(); }
  // Code symbols of video bundles among them.
  uint64_t videoSymbolsSent() const { return videoSymbolsSent_.load(); }
  uint64_t lastReceiveMonotonicMs() const { return lastReceive_.load(); }

  // Hooks, set before start(); called on the library's threads.
  std::function<void(std::unique_ptr<StreamBundle>)> onBundle;
  // Sees each bundle as it completes, before the ordered delivery holds it
  // back: when the last of its packets needed came.
  std::function<void(const StreamBundle&)> onComplete;
  std::function<void(bool)> onConnection;
  std::function<void(uint32_t quality, uint32_t receivers)> onQuality;
  // False drops the datagram before it is deciphered.
  std::function<bool(const uint8_t* data, int length)> acceptDatagram;
  // Sees each datagram (plain) as it is sent.
  std::function<void(const uint8_t* data, uint32_t length)> onSend;

  void didReceiveBundle(std::unique_ptr<StreamBundle> bundle, uint32_t deviceID) override;
  void networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t interfaceIndex,
                                  uint32_t receiveTimeMs) override;
  void send(const uint8_t* buffer, uint32_t length, const sockaddr_in& destination, const UDPDeviceID* device) override;
  int SendTimingPacket(const TimingPacket& packet, uint8_t flag, const sockaddr_in& destination,
                       const UDPDeviceID* device) override;
  using ZARPClient::send;

 private:
  // ZARPClientDelegate
  void didConnect() override;
  void didDisconnect() override;
  void didReceive(std::unique_ptr<StreamBundle> bundle) override;
  void didConnectionQualityChange(uint32_t quality, uint32_t receivers) override;

  // Enciphers and sends to the last valid source; false before one is known.
  bool sendToSource(const uint8_t* data, uint32_t length);
  bool isKnownSource(const sockaddr_in& source);

  ZarpNodeOptions options_;
  StreamEncoder* video_ = nullptr;
  std::mutex sourceMutex_;  // guards source_ and sourceKnown_
  sockaddr_in source_{};
  bool sourceKnown_ = false;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> videoSymbolsSent_{0};
  std::atomic<uint64_t> lastReceive_{0};
};

// FNV-1a over bytes: how both ends name a payload.
uint64_t payloadHash(const uint8_t* data, size_t length);
// The standard base64 text of bytes (how a server hands over a key).
std::string base64Text(const std::vector<uint8_t>& bytes);

}  // namespace zarp
