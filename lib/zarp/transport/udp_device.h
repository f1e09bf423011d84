// The library's UDP socket: a device that sends datagrams to one destination
// (or, in local multi-unicast, to every receiver it has heard from) and a
// listener thread that polls the socket and hands each datagram to a
// delegate. Also the channel key that tells peers apart, the destination
// addresses per connection mode and the check of the ZARP port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/log_rate_limit.h"

namespace zarp {

constexpr uint16_t kZarpPort = 25605;

class UDPDeviceID {
 public:
  explicit UDPDeviceID(int32_t id = 0) : id(id) {}
  virtual ~UDPDeviceID();
  int32_t id;
};

// One peer seen through one device.
class UDPChannelDescriptor {
 public:
  UDPChannelDescriptor(const UDPDeviceID* device, const sockaddr_in& address) : address(address), device(device) {}
  virtual ~UDPChannelDescriptor() = default;
  // ((A << 16 | P) << 16) + id in 64 bits, A and P as stored in the address
  // (network order read as machine words).
  uint64_t key() const;

  sockaddr_in address;
  const UDPDeviceID* device;
};

class UDPDeviceDelegate {
 public:
  virtual ~UDPDeviceDelegate() = default;
  // On the listener thread; the bytes are valid only during the call.
  virtual void networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t interfaceIndex,
                                          uint32_t receiveTimeMs) {
    (void)data, (void)length, (void)source, (void)interfaceIndex, (void)receiveTimeMs;
  }
};

class UDPDevice {
 public:
  virtual ~UDPDevice() = default;
  virtual bool startNetwork(uint16_t port, bool startListener, uint32_t periodUs) {
    (void)port, (void)startListener, (void)periodUs;
    return false;
  }
  virtual void send(const uint8_t* data, uint32_t length, sockaddr_in destination) {
    (void)data, (void)length, (void)destination;
  }
  virtual void closeSocketFd() {}
  virtual int socketFd() const { return -1; }
  virtual uint32_t numOfDestinations() const { return 0; }
  virtual const UDPDeviceID* deviceID() const { return nullptr; }
};

// Runs member(argument) every periodUs on a detached thread while the
// client's listener flag and the library run flag are both set.
void startListenerLoop(uint32_t periodUs, bool start, std::function<void(uint32_t)> member, uint32_t argument);

class UDPDeviceBSD : public UDPDevice {
 public:
  static constexpr uint32_t kReceiveBufferSize = 2048;
  static constexpr uint64_t kStaleAfterNs = 5999999999ull;
  // The listener's longest wait on a quiet socket: how soon it sees its run
  // flags cleared.
  static constexpr int kQuietWaitMs = 10;
  // Datagrams a listener pass takes at most, in one read (about a 1080p
  // key frame); only a pass that took this many is followed by the
  // period's pause, for more are waiting.
  static constexpr int kMaxDatagramsPerPass = 64;
  // The socket's receive queue: the datagrams that wait while the listener
  // is not running. The system's default (about 90 full datagrams) is less
  // than one 1080p key frame's burst, so a listener held off its core for a
  // few milliseconds lost datagrams in the kernel and with them whole
  // frames. This holds about a second of a 20 Mbit/s stream.
  static constexpr int kSocketReceiveBytes = 8 << 20;

  UDPDeviceBSD(const UDPDeviceID* id, const std::string& interfaceName);
  ~UDPDeviceBSD() override;

  void setDelegate(UDPDeviceDelegate* delegate) { delegate_.store(delegate); }
  // Ends the listener thread and waits for it; the destructor does too.
  void stopListener();

  bool startNetwork(uint16_t port, bool startListener, uint32_t periodUs) override;
  void send(const uint8_t* data, uint32_t length, sockaddr_in destination) override;
  void closeSocketFd() override;
  int socketFd() const override { return fd_.load(); }
  uint32_t numOfDestinations() const override;
  const UDPDeviceID* deviceID() const override { return id_; }
  bool restartNetwork();

  uint32_t deviceIndex() const { return deviceIndex_; }
  const std::string& localAddress() const { return localAddress_; }
  bool hasDestination(const sockaddr_in& address) const;
  // The learned receivers (multi-unicast).
  std::vector<sockaddr_in> destinations() const;

  // One receive pass of the listener thread: the datagrams that wait, up to
  // kMaxDatagramsPerPass, each handed to the delegate; how many it took.
  int receiverDispatchSourceEventHandler(uint32_t index);

  // Learns or refreshes a multi-unicast receiver: called by the owner only
  // once a datagram from it has deciphered into a valid packet for this
  // device's endpoint, never from the bare source address.
  void learnDestination(const sockaddr_in& source);

 private:
  // Where one pass's datagrams are read to, all in one call.
  struct ReceiveBatch {
    static constexpr size_t kControlBytes = 256;
    mmsghdr messages[kMaxDatagramsPerPass];
    iovec io[kMaxDatagramsPerPass];
    sockaddr_in sources[kMaxDatagramsPerPass];
    alignas(cmsghdr) uint8_t control[kMaxDatagramsPerPass][kControlBytes];
    uint8_t data[kMaxDatagramsPerPass][kReceiveBufferSize];
  };

  // One non-blocking read of what waits, each datagram handed to the
  // delegate; how many were taken.
  int receiveDatagrams();
  void deliverDatagram(const mmsghdr& message, uint8_t* data, const sockaddr_in& source, uint32_t receiveTime);
  // Returns once a datagram waits, or after kQuietWaitMs.
  void awaitDatagram();
  bool initBaseline();
  // Asks for kSocketReceiveBytes; where the system grants less (an
  // unprivileged process is held to net.core.rmem_max) it says so in the
  // log and the device works with what it got.
  void deepenReceiveQueue();
  void setSocketBindingToRequiredInterface();
  bool initReceive(bool startListener, uint32_t periodUs);
  uint32_t logAllDestAddresses();
  void removeStaleAddresses();
  void multiUnicastlogSendingRateInfo(uint32_t length, uint32_t nowMs);
  void sendOne(int fd, const uint8_t* data, uint32_t length, const sockaddr_in& to);

  struct DestinationEntry {
    sockaddr_in address;
    uint64_t lastHeardNs;
  };

  const UDPDeviceID* id_;
  std::string interfaceName_;
  std::string multicastGroup_ = "239.0.0.1";
  std::string localAddress_;
  std::atomic<UDPDeviceDelegate*> delegate_{nullptr};
  std::atomic<int> fd_{-1};
  uint32_t deviceIndex_;
  uint16_t receivePort_ = 0;
  bool listening_ = false;
  ip_mreq membership_{};
  bool joined_ = false;

  std::unique_ptr<ReceiveBatch> batch_ = std::make_unique<ReceiveBatch>();
  // A network that is down fails every packet.
  LogRateLimit sendFailLogLimit_;
  mutable std::mutex mutex_;  // guards destinations_, destinationCount_ and the rate window
  std::vector<DestinationEntry> destinations_;
  uint32_t destinationCount_ = 0;
  uint32_t rateBytes_ = 0;
  uint32_t rateWindowStartMs_ = 0;
  float lastRateMbps_ = 0;
  int32_t lastRoundedRate_ = -1;

  std::atomic<bool> stopListener_{false};
  std::thread listener_;
};

// The IPv4 address of an interface in dotted form; empty when it has none.
std::string getInterfaceIPAddress(const std::string& interfaceName);

class UDPDeviceFactory {
 public:
  virtual ~UDPDeviceFactory() = default;
  // The destination for the connection mode (broadcast, the multicast group,
  // the given unicast address, or any in multi-unicast).
  static sockaddr_in makeSockaddr(const std::string& addressText, uint16_t port,
                                  const std::string& accessPointInterfaceName);
  static std::string getBroadcastAddress(const std::string& interfaceName);
};

// The PID holding UDP port 25605, 0 when it is free (or when the check
// cannot tell).
int CheckUdpPortAvailability();
// The PID that the port check's command printed: its first number after
// blanks; 0 for no output or output that is not a PID.
int pidFromPortCheckOutput(const std::string& output);
int CheckUdpPortAvailabilityEntry();

}  // namespace zarp
