/*
 * A client for tests that passes itself to its base as the receiver of events and hands what
 * happens to optional callbacks. Datagrams pass a filter, may teach the node its peer's address,
 * and go on to the base; finished bundles come back through didReceiveBundle. Sending takes the
 * base's path or, with replyToSource, goes to the address learned last. That address is shared
 * between receiving and sending under sourceMutex_, and nothing can be sent in that mode until a
 * peer has been heard.
 */
#include "zarp/client/testing/zarp_node.h"

#include <sys/socket.h>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/packet_factory.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

uint64_t payloadHash(const uint8_t* data, size_t length) {
  // Each byte is mixed in before the multiplication, so the order of the bytes matters. The
  // product wraps at 64 bits, and empty input gives the starting value.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// The inverse of decodeSessionKey: the bytes 77 and 97 become "TWE=".
std::string base64Text(const std::vector<uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t g = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(g >> s) & 63];
  }
  // One leftover byte fills two characters, its last 2 bits padded with four zeros.
  if (bytes.size() - i == 1) {
    uint32_t g = uint32_t(bytes[i]) << 16;
    out += alphabet[g >> 18 & 63];
    out += alphabet[g >> 12 & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    uint32_t g = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out += alphabet[g >> 18 & 63];
    out += alphabet[g >> 12 & 63];
    out += alphabet[g >> 6 & 63];
    out += '=';
  }
  return out;
}

// The base is constructed before options_, so it reads the names before the options are moved
// away.
ZarpNode::ZarpNode(ZarpNodeOptions options)
    : ZARPClient(this, nullptr, 10, options.interfaceName, options.serverAddress), options_(std::move(options)) {}

// Shuts down while this class's members and overrides still exist; from the base's destructor,
// virtual calls would no longer reach them.
ZarpNode::~ZarpNode() { shutdown(); }

bool ZarpNode::start() {
  bool started = startClient(options_.deviceType, options_.zarpID, options_.serverAddress, base64Text(options_.key),
                             options_.statsLevel, 1, options_.latencyMs, 255, options_.receiving, "", kZarpPort);
  // The encoder depends on the endpoint and not on the result of startClient. Without it sendVideo
  // does nothing.
  if (ZARPClient::endpoint()) video_ = ZARPClient::endpoint()->addStreamEncoder(StreamID(0, t_video));
  return started;
}

void ZarpNode::sendVideo(const std::vector<uint8_t>& frame, uint32_t timestampMs, uint64_t txWindowNs,
                         uint64_t muxWindowNs) {
  if (!ZARPClient::endpoint() || !video_) return;
  // The encoder gets a heap copy, so the caller may change or free its frame once this returns.
  auto* record = new HostBuffer{int32_t(frame.size()), new uint8_t[frame.size()]};
  std::copy(frame.begin(), frame.end(), record->data);
  video_->addStreamWithNextIndex(record, record->data, int32_t(frame.size()), nullptr);
  ZARPClient::endpoint()->sendBundle(videoChannel, timestampMs, txWindowNs, {video_}, muxWindowNs);
}

void ZarpNode::sendRaw(std::vector<uint8_t> plain) {
  if (!transmissionControl()) return;
  // The callback sees the plain bytes, before they are enciphered and whether or not the send
  // succeeds.
  if (onSend) onSend(plain.data(), uint32_t(plain.size()));
  bool sent = options_.replyToSource
                  ? sendToSource(plain.data(), uint32_t(plain.size()))
                  : sendEnciphered(plain.data(), uint32_t(plain.size()), transmissionControl()->serverAddress());
  if (sent) sent_.fetch_add(1);
}

bool ZarpNode::isKnownSource(const sockaddr_in& source) {
  std::lock_guard<std::mutex> lock(sourceMutex_);
  return sourceKnown_ && source_.sin_addr.s_addr == source.sin_addr.s_addr && source_.sin_port == source.sin_port;
}

bool ZarpNode::sendToSource(const uint8_t* data, uint32_t length) {
  sockaddr_in to;
  {
    // The address is copied out so that the lock is not held during the cipher and the system
    // call.
    std::lock_guard<std::mutex> lock(sourceMutex_);
    if (!sourceKnown_) return false;
    to = source_;
  }
  UDPDeviceBSD* device = primaryDevice();
  if (!device) return false;
  // The cipher works in place, so a copy keeps the caller's buffer plain.
  std::vector<uint8_t> wire(data, data + length);
  const std::vector<uint8_t>& key = sessionKey();
  if (!run_encrypt_decrypt(wire.data(), length, key.data(), unsigned(key.size()), 16)) return false;
  return ::sendto(device->socketFd(), wire.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
}

// onComplete sees a bundle before any ordering. With unordered set, the bundle then goes straight
// to onBundle and the base never gets it; otherwise it reaches onBundle through didReceive.
void ZarpNode::didReceiveBundle(std::unique_ptr<StreamBundle> bundle, uint32_t deviceID) {
  if (onComplete && bundle) onComplete(*bundle);
  // A test end hears every bundle, connected or not, as it completes.
  if (options_.unordered) {
    if (onBundle && bundle) onBundle(std::move(bundle));
    return;
  }
  ZARPClient::didReceiveBundle(std::move(bundle), deviceID);
}

void ZarpNode::didReceive(std::unique_ptr<StreamBundle> bundle) {
  if (onBundle) onBundle(std::move(bundle));
}

void ZarpNode::networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t index,
                                          uint32_t receiveTimeMs) {
  if (!zarpClientFlag.load() || length <= 0) return;
  // The filter sees the datagram as it came off the wire. One that it refuses leaves no trace, not
  // even in the last receive time.
  if (acceptDatagram && !acceptDatagram(data, length)) return;
  lastReceive_.store(ZARPClockSource::monotonicMs());
  if (options_.replyToSource && !isKnownSource(source)) {
    // A source counts once its datagram opens with the key for this node.
    std::vector<uint8_t> plain(data, data + length);
    // The trial runs on a copy, because the base call at the end needs the datagram still
    // enciphered. If the cipher fails, packet stays null and the source is not learned.
    const std::vector<uint8_t>& key = sessionKey();
    PacketFactory factory;
    std::unique_ptr<ZARPPacket> packet;
    if (run_encrypt_decrypt(plain.data(), uint32_t(length), key.data(), unsigned(key.size()), 16))
      packet = factory.packet(plain.data(), length, true);
    if (packet && packet->basicHeader.deviceID == options_.zarpID) {
      std::lock_guard<std::mutex> lock(sourceMutex_);
      // A newer source replaces the older one, so a peer that returns from another port is
      // followed.
      source_ = source;
      sourceKnown_ = true;
    }
  }
  ZARPClient::networkUDPDidReceivePacket(data, length, source, index, receiveTimeMs);
}

void ZarpNode::send(const uint8_t* buffer, uint32_t length, const sockaddr_in& destination, const UDPDeviceID* device) {
  if (!zarpClientFlag.load()) return;
  // In this mode destination and device are ignored.
  if (options_.replyToSource) {
    if (onSend) onSend(buffer, length);
    if (sendToSource(buffer, length)) {
      sent_.fetch_add(1);
      // The low four bits of the first byte carry the channel. A video packet no longer than the
      // statistics header is not counted as a symbol.
      if (length > TransmissionStatsPacket::kHeaderSize && (buffer[0] & 15) == videoChannel)
        videoSymbolsSent_.fetch_add(1);
    }
    // Counted as the client's own multi-unicast send counts them: a frame
    // is retired once every receiver's decoder has reported it, and with no
    // receivers counted every repair symbol of every frame went out.
    if (zarpLocalTx.load() && localTxMode.load() == LocalTxMode::multiUnicast && transmissionControl())
      transmissionControl()->setNumOfReceivers(primaryDevice()->numOfDestinations());
    return;
  }
  // Here onSend and the counter follow the connection state and not the result of the send; the
  // base is called either way.
  if (onSend && connected()) onSend(buffer, length);
  if (connected()) sent_.fetch_add(1);
  ZARPClient::send(buffer, length, destination, device);
}

int ZarpNode::SendTimingPacket(const TimingPacket& packet, uint8_t flag, const sockaddr_in& destination,
                               const UDPDeviceID* device) {
  if (options_.replyToSource) {
    std::vector<uint8_t> wire = packet.serialise(ZARPClockSource::nowMs());
    // Returns 0 when nothing was serialised or no source is known yet. In this mode onSend is not
    // told of timing packets.
    if (wire.empty() || !sendToSource(wire.data(), uint32_t(wire.size()))) return 0;
    sent_.fetch_add(1);
    // A server answers time syncs only: the client is connecting again, as a
    // restarted one does. Its heartbeats would say so only once its stream
    // pauses, which a camera's never does, and until then every symbol of
    // the stream would be dropped as arriving while disconnected.
    if (SingleDeviceEndPoint* live = endpoint(); live && !live->connectionActiveValue())
      live->timeSyncDidComplete(true);
    return 1;
  }
  if (onSend) {
    // Serialised for the callback alone; the base gets the packet itself.
    std::vector<uint8_t> plain = packet.serialise(ZARPClockSource::nowMs());
    onSend(plain.data(), uint32_t(plain.size()));
  }
  int sent = ZARPClient::SendTimingPacket(packet, flag, destination, device);
  if (sent) sent_.fetch_add(1);
  return sent;
}

void ZarpNode::didConnectionQualityChange(uint32_t quality, uint32_t receivers) {
  if (onQuality) onQuality(quality, receivers);
}

// Connecting and disconnecting share one callback, told apart by its argument.
void ZarpNode::didConnect() {
  if (onConnection) onConnection(true);
}

void ZarpNode::didDisconnect() {
  if (onConnection) onConnection(false);
}

}  // namespace zarp
