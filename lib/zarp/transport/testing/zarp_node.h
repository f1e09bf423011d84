// One end of a ZARP connection built from the library's classes the way the
// ZARP client builds it: a UDP device, its client transmission control with
// the statistics engine, and a device endpoint, with the datagram cipher on
// both roads. Tests drive it as the sender; the zarp-peer program runs one
// as the far end.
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

#include "zarp/transport/client_transmission_control.h"
#include "zarp/transport/device_endpoint.h"
#include "zarp/transport/udp_device.h"

namespace zarp {

struct ZarpNodeOptions {
  std::string interfaceName;
  std::string serverAddress;
  uint32_t zarpID = 0;
  std::vector<uint8_t> key;
  uint32_t listenerPeriodUs = 50;
  std::string statsLevel = "none";
  // A server's way: answer the address and port each valid datagram came
  // from, whatever the device's destinations.
  bool replyToSource = false;
};

class ZarpNode : public SingleDeviceEndPointDelegate,
                 public UDPDeviceDelegate,
                 public SingleNetworkTransmissionDeviceDelegate,
                 public StatsEngineOwner {
 public:
  // Sets the process's run flags, as the ZARP client does.
  explicit ZarpNode(ZarpNodeOptions options);
  // Stops every thread, then releases the sending devices, the endpoint and
  // the transmission control, and clears the run flags.
  ~ZarpNode() override;

  // Opens the UDP device (port 25605) and builds control and endpoint.
  bool start();

  // One video bundle of one stream.
  void sendVideo(const std::vector<uint8_t>& frame, uint32_t timestampMs, uint64_t txWindowNs, uint64_t muxWindowNs);
  // Enciphers and sends a datagram to the server address.
  void sendRaw(std::vector<uint8_t> plain);

  bool connected() const { return connected_.load(); }
  SingleDeviceEndPoint* endpoint() { return endpoint_.get(); }
  ClientTransmissionControl* control() { return control_.get(); }
  UDPDeviceBSD* device() { return device_.get(); }
  uint64_t datagramsSent() const { return sent_.load(); }
  uint64_t lastReceiveMonotonicMs() const { return lastReceive_.load(); }

  // Hooks, set before start(); called on the library's threads.
  std::function<void(std::unique_ptr<StreamBundle>)> onBundle;
  std::function<void(bool)> onConnection;
  // False drops the datagram before it is deciphered.
  std::function<bool(const uint8_t* data, int length)> acceptDatagram;
  // Sees each datagram (plain) as it is sent.
  std::function<void(const uint8_t* data, uint32_t length)> onSend;

  // SingleDeviceEndPointDelegate
  void didReceiveBundle(std::unique_ptr<StreamBundle> bundle, uint32_t deviceID) override;
  void didConnect(uint32_t deviceID) override;
  void didDisconnect(uint32_t deviceID) override;
  // UDPDeviceDelegate
  void networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t interfaceIndex,
                                  uint32_t receiveTimeMs) override;
  // SingleNetworkTransmissionDeviceDelegate
  void send(const uint8_t* buffer, uint32_t length, const sockaddr_in& destination,
            const UDPDeviceID* device) override;
  int SendTimingPacket(const TimingPacket& packet, uint8_t flag, const sockaddr_in& destination,
                       const UDPDeviceID* device) override;

 private:
  void sendEnciphered(const uint8_t* data, uint32_t length, const sockaddr_in& destination);

  ZarpNodeOptions options_;
  UDPDeviceID udpDeviceID_{0};
  std::unique_ptr<UDPDeviceBSD> device_;
  std::unique_ptr<ClientTransmissionControl> control_;
  std::unique_ptr<SingleDeviceEndPoint> endpoint_;
  StreamEncoder* video_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> lastReceive_{0};
  std::mutex sourceMutex_;  // guards source_
  sockaddr_in source_{};
  bool sourceKnown_ = false;
};

// FNV-1a over bytes: how both ends name a payload.
uint64_t payloadHash(const uint8_t* data, size_t length);

}  // namespace zarp
