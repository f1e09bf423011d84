/*
 * Runs one end of the transport on a real UDP device, with a control and an endpoint that it owns
 * and serves as delegate. Received datagrams are opened with the key and passed to endpoint_, and
 * finished bundles and connection changes go out through the on... hooks. Outgoing data from send,
 * SendTimingPacket and sendRaw meets in sendEnciphered. start() has to run before anything can be
 * sent or received.
 */
#include "zarp/transport/testing/zarp_node.h"

#include <sys/socket.h>

#include <set>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/datagram_intake.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

uint64_t payloadHash(const uint8_t* data, size_t length) {
  // Multiplying after each XOR makes a byte's position count as well as its value. The product
  // wraps at 64 bits, and empty input returns the starting value.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

ZarpNode::ZarpNode(ZarpNodeOptions options) : options_(std::move(options)) {
  // Raised before start() because both the receive and the send path return at once while
  // zarpClientFlag is down.
  zarpClientFlag.store(true);
  backOffRunFlag.store(true);
  udpListenerRunFlag.store(true);
  watchDogRunFlag.store(true);
  ksyRunFlag.store(true);
  sendLoopRunFlag.store(true);
}

ZarpNode::~ZarpNode() {
  // Threads first (each joined), so that nothing runs on what is freed next.
  if (device_) device_->stopListener();
  if (endpoint_) endpoint_->stopWatchDog();
  if (control_) {
    control_->stopSynchronisers();
    control_->stopDevices();
  }
  zarpClientFlag.store(false);
  udpListenerRunFlag.store(false);
  ksyRunFlag.store(false);
  watchDogRunFlag.store(false);
  sendLoopRunFlag.store(false);
  if (control_) control_->deleteVecToDeleteVectorsWhenRelease(&udpDeviceID_);
  // Released in the reverse order of start(): endpoint_ was given a raw pointer to control_, and
  // control_ one to device_, so each user goes before what it points to.
  endpoint_.reset();
  control_.reset();
  if (device_) device_->closeSocketFd();
  device_.reset();
}

bool ZarpNode::start() {
  // Each object is built before the one that takes its pointer: the device, then the control, then
  // the endpoint.
  device_ = std::make_unique<UDPDeviceBSD>(&udpDeviceID_, options_.interfaceName);
  std::set<UDPDevice*> devices{device_.get()};
  control_ = std::make_unique<ClientTransmissionControl>(devices, options_.serverAddress, kZarpPort, this,
                                                         options_.interfaceName);
  control_->initStatsEngine(this, 10, options_.statsLevel, 1);
  endpoint_ = std::make_unique<SingleDeviceEndPoint>(control_.get(), options_.zarpID, this, ConnectionTiming{});
  video_ = endpoint_->addStreamEncoder(StreamID(0, t_video));
  // The listener starts last: everything it hands datagrams to stands.
  device_->setDelegate(this);
  CheckUdpPortAvailabilityEntry();
  return device_->startNetwork(kZarpPort, true, options_.listenerPeriodUs);
}

void ZarpNode::sendVideo(const std::vector<uint8_t>& frame, uint32_t timestampMs, uint64_t txWindowNs,
                         uint64_t muxWindowNs) {
  if (!endpoint_) return;
  // The frame is copied to the heap and handed over with its record, so the caller's vector may
  // change afterwards; neither is freed here.
  auto* record = new HostBuffer{int32_t(frame.size()), new uint8_t[frame.size()]};
  std::copy(frame.begin(), frame.end(), record->data);
  video_->addStreamWithNextIndex(record, record->data, int32_t(frame.size()), nullptr);
  endpoint_->sendBundle(videoChannel, timestampMs, txWindowNs, {video_}, muxWindowNs);
}

// Sends the bytes as they are, with no packet built round them, but still enciphered and shown to
// onSend.
void ZarpNode::sendRaw(std::vector<uint8_t> plain) {
  if (control_) sendEnciphered(plain.data(), uint32_t(plain.size()), control_->serverAddress());
}

void ZarpNode::didReceiveBundle(std::unique_ptr<StreamBundle> bundle, uint32_t) {
  if (onBundle) onBundle(std::move(bundle));
}

void ZarpNode::didConnect(uint32_t) {
  // Stored before the hook runs, so a hook that reads the state sees the new one.
  connected_.store(true);
  if (onConnection) onConnection(true);
}

void ZarpNode::didDisconnect(uint32_t) {
  connected_.store(false);
  if (onConnection) onConnection(false);
}

void ZarpNode::networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t,
                                          uint32_t receiveTimeMs) {
  if (!zarpClientFlag.load() || !endpoint_ || length <= 0) return;
  // The hook sees the datagram still enciphered. A refusal comes before lastReceive_ is touched,
  // so the datagram leaves no trace here.
  if (acceptDatagram && !acceptDatagram(data, length)) return;
  // Counts any accepted datagram as a sign of life, even one that openDatagram then turns down.
  lastReceive_.store(ZARPClockSource::monotonicMs());
  std::vector<uint8_t> bytes(data, data + length);
  DatagramIntake intake;
  intake.key = options_.key.data();
  intake.keyLength = unsigned(options_.key.size());
  intake.expectedDeviceID = options_.zarpID;
  intake.connected = endpoint_->connectionActiveValue() == 1;
  intake.device = device_.get();
  std::unique_ptr<ZARPPacket> packet = openDatagram(intake, bytes.data(), length, source);
  // Only a datagram that opened sets the reply address, and the latest one wins.
  if (packet && options_.replyToSource) {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    source_ = source;
    sourceKnown_ = true;
  }
  if (packet) endpoint_->ingestUDPPacket(std::move(packet), source, &udpDeviceID_, length, receiveTimeMs);
}

void ZarpNode::sendEnciphered(const uint8_t* data, uint32_t length, const sockaddr_in& destination) {
  if (!zarpClientFlag.load() || !device_) return;
  // The hook gets the plain bytes, and also for datagrams that are dropped further down.
  if (onSend) onSend(data, length);
  // Each sending thread reuses a buffer of its own, so enciphering in place needs no lock and
  // leaves the caller's data unchanged.
  thread_local std::vector<uint8_t> wire;
  wire.assign(data, data + length);
  if (!run_encrypt_decrypt(wire.data(), length, options_.key.data(), unsigned(options_.key.size()), 16)) return;
  if (options_.replyToSource) {
    sockaddr_in to;
    {
      std::lock_guard<std::mutex> lock(sourceMutex_);
      // Until a first datagram has been opened there is nowhere to reply to, so this one is
      // dropped and not counted. The lock covers only the copy of the address, not the send.
      if (!sourceKnown_) return;
      to = source_;
    }
    ::sendto(device_->socketFd(), wire.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    device_->send(wire.data(), length, destination);
  }
  // Counts datagrams handed to the socket or device; the result of the send is not looked at.
  sent_.fetch_add(1);
  if (control_) control_->setNumOfReceivers(device_->numOfDestinations());
}

void ZarpNode::send(const uint8_t* buffer, uint32_t length, const sockaddr_in& destination, const UDPDeviceID*) {
  sendEnciphered(buffer, length, destination);
}

int ZarpNode::SendTimingPacket(const TimingPacket& packet, uint8_t, const sockaddr_in& destination,
                               const UDPDeviceID*) {
  // The packet is serialised with the current time at the moment of sending. A result of 1 means
  // it was passed on, not that it left.
  std::vector<uint8_t> wire = packet.serialise(ZARPClockSource::nowMs());
  if (wire.empty()) return 0;
  sendEnciphered(wire.data(), uint32_t(wire.size()), destination);
  return 1;
}

}  // namespace zarp
