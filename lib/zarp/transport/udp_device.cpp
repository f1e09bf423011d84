/*
 * Opens an IPv4 UDP socket on a named interface, receives from it on a listener thread and sends
 * either to a given address or to a list of learned receivers. startNetwork creates the socket and
 * sets its options, then binds it and may start the thread, which waits for datagrams, reads them
 * in a batch and hands them to the delegate. In multi-unicast, learnDestination fills the list
 * that send walks, and silent receivers are pruned on both receiving and learning. The threads
 * share the descriptor through an atomic, where -1 means closed, and the receiver list under
 * mutex_. The mode flags are read afresh at each use, so socket options keep the mode at start
 * while sends follow the current one.
 */
#include "zarp/transport/udp_device.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/interval_sleep.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/receiver_refusals.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

namespace {

// Incremented before use, so the first device gets index 1.
std::atomic<uint32_t> deviceCounter{0};

// The buffer starts zeroed, so a failed conversion yields an empty string.
std::string addressText(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A mode counts only while zarpLocalTx is set; localTxMode alone does not switch sending
// behaviour.
bool localTxWith(LocalTxMode mode) { return zarpLocalTx.load() && localTxMode.load() == mode; }

// Multi-unicast has no name here: with zarpLocalTx set it shows as "ZARP_LOCAL_TX" alone, while
// multicast gives "ZARP_LOCAL_TX, MULTICAST". The mode's name appears even when zarpLocalTx is
// off.
std::string modeNames() {
  std::string names;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  LocalTxMode m = localTxMode.load();
  add(debugZarpLocalRx.load(), "ZARP_LOCAL_RX");
  add(zarpLocalTx.load(), "ZARP_LOCAL_TX");
  add(m == LocalTxMode::multicast, "MULTICAST");
  add(m == LocalTxMode::broadcast, "BROADCAST");
  add(m == LocalTxMode::unicast, "UNICAST");
  return names.empty() ? "None" : names;
}

}  // namespace

UDPDeviceID::~UDPDeviceID() { zlog("", 2, "UDPDeviceID::~UDPDeviceID"); }

uint64_t UDPChannelDescriptor::key() const {
  uint64_t a = uint32_t(address.sin_addr.s_addr);
  uint64_t p = uint16_t(address.sin_port);
  // No device counts as id 0, and so shares its key with a device of that id. Ids from 0 to 65535
  // stay within the low 16 bits that the shift leaves free.
  int64_t id = device ? int64_t(device->id) : 0;
  return ((a << 16 | p) << 16) + uint64_t(id);
}

// Nothing can join the detached thread, so whatever member refers to must stay alive until a run
// flag is cleared and the current call has returned.
void startListenerLoop(uint32_t periodUs, bool start, std::function<void(uint32_t)> member, uint32_t argument) {
  if (!start) return;
  std::thread([periodUs, member = std::move(member), argument] {
    while (udpListenerRunFlag.load() && zarpClientFlag.load()) {
      member(argument);
      // A period of 0 runs the calls back to back, leaving any waiting to member itself.
      if (periodUs >= 1) sleepForUs(periodUs);
    }
  }).detach();
}

// Takes the first IPv4 entry listed under the name; further addresses of the same interface are
// not looked at.
std::string getInterfaceIPAddress(const std::string& name) {
  zlog("", 4, "initReceive.getInterfaceIPAddress");
  std::string found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface without an address is listed with a null ifa_addr, so that test has to come
      // before the family is read.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
      found = addressText(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      break;
    }
    freeifaddrs(list);
  }
  if (found.empty()) {
    zlog("Interface: " + name + " not found or has no IPv4 address ", 4, "UDPDeviceBSD");
    return found;
  }
  zlog("interfaceName: " + name + ", localAddress: " + found + ", receivePort: 25605", 4,
       "\u2705\u2705\u2705initReceive.getInterfaceIPAddress");
  return found;
}

UDPDeviceBSD::UDPDeviceBSD(const UDPDeviceID* id, const std::string& interfaceName)
    : id_(id), interfaceName_(interfaceName), deviceIndex_(++deviceCounter) {
  // Looked up once for the device's lifetime: restartNetwork binds with this same text.
  localAddress_ = getInterfaceIPAddress(interfaceName);
}

UDPDeviceBSD::~UDPDeviceBSD() {
  zlog("", 2, "UDPDeviceBSD::~UDPDeviceBSD");
  stopListener();
}

void UDPDeviceBSD::stopListener() {
  // The flag stays set, so stopping is final for this device: a listener started later would end
  // at its first test.
  stopListener_.store(true);
  // A thread cannot join itself. When the delegate calls this from the listener thread, only the
  // flag is set and the loop ends after the current pass.
  if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener_.join();
}

bool UDPDeviceBSD::startNetwork(uint16_t port, bool startListener, uint32_t periodUs) {
  zlog("ZARP UDP Device Started (BSD Sockets). receivePort: " + std::to_string(port), 2, "UDPDeviceBSD::startNetwork");
  // Stored first because the bind in initReceive reads it, and restartNetwork later reuses it.
  receivePort_ = port;
  bool baseline = initBaseline();
  // A failed baseline never starts a listener, and it makes the result false whatever initReceive
  // returns.
  return initReceive(startListener && baseline, periodUs) && baseline;
}

bool UDPDeviceBSD::restartNetwork() {
  closeSocketFd();
  // No new thread is started: a listener already running loads fd_ on each round and so moves to
  // the new socket. The period therefore has no effect here.
  return startNetwork(receivePort_, false, 100);
}

bool UDPDeviceBSD::initBaseline() {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    zlog("Cannot create socket! ", 1, "UDPDeviceBSD::initBaseline");
    return false;
  }
  // Published before the options are set, since the two helpers below load it from fd_, and
  // closeSocketFd reports a failure by setting fd_ to -1.
  fd_.store(fd);
  zlog("recvSockFd:" + std::to_string(fd), 2, "UDPDeviceBSD::initBaseline");
  deepenReceiveQueue();
  setSocketBindingToRequiredInterface();
  // A failed broadcast or membership option has closed the socket: the
  // device cannot work in its mode.
  return fd_.load() >= 0;
}

void UDPDeviceBSD::deepenReceiveQueue() {
  int fd = fd_.load();
  int wanted = kSocketReceiveBytes;
  // The forced form passes the system's cap where the process may; the
  // plain one is granted up to the cap.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  // The plain option succeeds even when the system caps it, so a shortfall shows only on reading
  // the size back. A reported 425984 means 212992 bytes, below the 8388608 asked for, and is
  // logged.
  int granted = 0;
  socklen_t length = sizeof granted;
  // The system reports the queue's room doubled, for its bookkeeping.
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted / 2 < wanted)
    zlog("receive queue " + std::to_string(granted / 2) + " bytes of " + std::to_string(wanted) +
             " asked (net.core.rmem_max): a burst while the listener waits may be lost",
         4, "UDPDeviceBSD::deepenReceiveQueue");
}

void UDPDeviceBSD::setSocketBindingToRequiredInterface() {
  int fd = fd_.load();
  zlog("interfaceIndex:0, interfaceName:" + interfaceName_, 2, "UDPDeviceBSD::setSocketBindingToRequiredInterface");
  // Failure here is only logged: the socket goes on without being tied to the interface, unlike
  // the broadcast and membership options below.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName_.c_str(), socklen_t(interfaceName_.size())) != 0)
    zlog("setsockopt SO_BINDTODEVICE failed", 6, "UDPDeviceBSD");
  if (localTxWith(LocalTxMode::multicast)) {
    zlog("\U0001F921localzarp.setsockopt.MULTICAST.Gr:" + multicastGroup_, 4, "ZARPSocket");
  } else if (localTxWith(LocalTxMode::broadcast)) {
    zlog("\U0001F921localzarp.setsockopt.Broadcast", 4, "ZARPSocket");
    // The system refuses sends to a broadcast address on a socket without this option, so without
    // it the mode could send nothing.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      zlog(std::string("setsockopt SO_BROADCAST failed.  Error:") + std::strerror(errno), 6, "UDPDeviceBSD");
      closeSocketFd();
    }
  }
  // Only the receiving side joins the group; sending to a multicast group needs no membership.
  if (debugZarpLocalRx.load() && localTxMode.load() == LocalTxMode::multicast) {
    inet_pton(AF_INET, multicastGroup_.c_str(), &membership_.imr_multiaddr);
    // Without a usable local address, INADDR_ANY leaves the choice of interface for the group to
    // the system.
    if (localAddress_.empty() || inet_pton(AF_INET, localAddress_.c_str(), &membership_.imr_interface) != 1)
      membership_.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership_, sizeof membership_) != 0) {
      zlog(std::string("setsockopt multicast IP_ADD_MEMBERSHIP failed. Error:") + std::strerror(errno), 6,
           "UDPDeviceBSD");
      closeSocketFd();
    } else {
      // Tells closeSocketFd to drop the membership, which it does with the same membership_
      // contents.
      joined_ = true;
    }
    zlog("Multicast Address: " + multicastGroup_ + ", Interface Address: " + localAddress_, 4,
         "\U0001F383\U0001F383\U0001F383\U0001F383UDPDeviceBSD::logIpMreq");
  }
}

// The order matters: the address is chosen first, the options are set next, and the bind comes
// before the listener starts. A socket already closed by the baseline ends it at once.
bool UDPDeviceBSD::initReceive(bool startListener, uint32_t periodUs) {
  const char* tag = "UDPDeviceBSD::initReceive";
  int fd = fd_.load();
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(receivePort_);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // A sender binds to its interface's own address, which inet_pton writes over the INADDR_ANY set
  // above. A device that only receives keeps INADDR_ANY, which also accepts datagrams addressed to
  // a group or a broadcast address.
  if (zarpLocalTx.load() && localTxMode.load() != LocalTxMode::none &&
      inet_pton(AF_INET, localAddress_.c_str(), &local.sin_addr) != 1) {
    // No IPv4 address on the interface: there is nothing to bind to.
    zlog("Failed to bind. Error: no IPv4 address on " + interfaceName_ + " , recvSockFd: " + std::to_string(fd), 6,
         tag);
    closeSocketFd();
    return false;
  }
  // Has to be set before the bind to have an effect on it.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    zlog(std::string("Cannot set SO_REUSEADDR on socket! Error: ") + std::strerror(errno), 1, tag);
    return false;
  }
  // Makes the system attach the arrival interface to each datagram, which deliverDatagram reads
  // from the control data.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    zlog(std::string("Cannot set IP_PKTINFO on socket! Error: ") + std::strerror(errno), 1, tag);
    return false;
  }
  // With neither local flag set the socket stays unbound, and the system picks its port at the
  // first send; receivePort_ is then not used for binding.
  if (zarpLocalTx.load() || debugZarpLocalRx.load()) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      zlog(std::string("Failed to bind. Error: ") + std::strerror(errno) + " , recvSockFd: " + std::to_string(fd) +
               ", socklen: 16, port: " + std::to_string(receivePort_),
           6, tag);
      closeSocketFd();
      return false;
    }
    zlog("Socket binded Success!:" + std::to_string(fd), 2, tag);
  }
  zlog(">>>>  " + modeNames() + ", LOCAL_IP:" + addressText(local.sin_addr) +
           ", LOCAL_PORT:" + std::to_string(receivePort_),
       4, "\U0001F383\U0001F383\U0001F383\U0001F383UDPDeviceBSD::LocalSockAddr");
  // A thread that exists is kept with its own period, because assigning over a joinable
  // std::thread would end the program.
  if (startListener) {
    zlog("startListener.us." + std::to_string(periodUs), 4, "ZARPDevice::initReceive");
    // The listener belongs to the device, which stops and joins it before
    // it goes.
    if (!listener_.joinable())
      listener_ = std::thread([this, periodUs] {
        while (!stopListener_.load() && udpListenerRunFlag.load() && zarpClientFlag.load()) {
          awaitDatagram();
          // A pass that emptied the socket waits for the next datagram
          // above; a timed pause besides cost a timer's wake-up a pass,
          // the listener's largest cost while a stream comes in.
          if (receiverDispatchSourceEventHandler(deviceIndex_) == kMaxDatagramsPerPass && periodUs >= 1)
            sleepForUs(periodUs);
        }
      });
    listening_ = true;
  }
  return true;
}

// Datagrams are taken one a period while they come; a quiet socket is
// waited on rather than polled every period, which costs a good share of a
// core on a small device. The wait is bounded so the run flags are seen.
void UDPDeviceBSD::awaitDatagram() {
  pollfd socket{fd_.load(), POLLIN, 0};
  if (socket.fd <= 0) return;
  // A signal only cuts the wait short. Other errors return immediately, so the 1 ms pause keeps
  // the listener from spinning on them.
  if (poll(&socket, 1, kQuietWaitMs) < 0 && errno != EINTR) sleepForUs(1000);
}

// A pass takes what waits, up to a bound: one datagram a period caps a
// device at some thousands of datagrams a second on a quiet machine, and at
// far fewer where the period's sleep wakes late on busy cores, below what a
// 2160p25 or 1080p50 stream brings, so that delivery fell further behind the
// longer a stream ran. They are read in one call: a call a datagram was a
// good share of the listener's time.
int UDPDeviceBSD::receiverDispatchSourceEventHandler(uint32_t index) {
  // The result 0 for a foreign index also means the listener takes no pause, as after any pass
  // that was not full.
  if (index != deviceIndex_) {
    zlog("invalid udpDeviceBsdObjectId", 1, "UDPDeviceBSD::receiverDispatchSourceEventHandler");
    return 0;
  }
  return receiveDatagrams();
}

int UDPDeviceBSD::receiveDatagrams() {
  int fd = fd_.load();
  if (fd <= 0) return 0;
  // One reading serves the whole batch, so datagrams of the same pass carry the same receive time.
  uint32_t receiveTime = ZARPClockSource::nowMs();
  // The batch has no lock and is overwritten by the next pass, so only one thread at a time may
  // run a receive pass.
  ReceiveBatch& b = *batch_;
  // The headers are rebuilt on every pass because the read overwrites the name and control
  // lengths, the flags and msg_len. Reusing them would offer the system the previous datagram's
  // sizes.
  for (int i = 0; i < kMaxDatagramsPerPass; ++i) {
    b.io[i] = {b.data[i], kReceiveBufferSize};
    msghdr& m = b.messages[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &b.sources[i];
    m.msg_namelen = sizeof b.sources[i];
    m.msg_iov = &b.io[i];
    m.msg_iovlen = 1;
    m.msg_control = b.control[i];
    m.msg_controllen = ReceiveBatch::kControlBytes;
    b.messages[i].msg_len = 0;
  }
  // Returns what is already queued without waiting; an empty queue gives -1, which the next line
  // turns into 0 datagrams taken.
  int n = recvmmsg(fd, b.messages, kMaxDatagramsPerPass, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) deliverDatagram(b.messages[i], b.data[i], b.sources[i], receiveTime);
  return n;
}

void UDPDeviceBSD::deliverDatagram(const mmsghdr& message, uint8_t* data, const sockaddr_in& source,
                                   uint32_t receiveTime) {
  const msghdr& msg = message.msg_hdr;
  // An empty datagram is dropped without being counted as a refusal, though it still counts
  // towards the pass.
  if (message.msg_len == 0) return;
  // The system flags a datagram longer than kReceiveBufferSize, or control data beyond
  // kControlBytes. Either way the content is incomplete, so it is counted and not delivered.
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    countReceiverRefusal(ReceiverRefusal::cut);
    return;
  }
  // Stays 0 when the datagram carries no IP_PKTINFO entry.
  uint32_t interfaceIndex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
      interfaceIndex = uint32_t(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
  }
  // Pruning here lets one receiver's traffic expire another that fell silent. The lock ends with
  // this block, before the delegate runs: a delegate that calls learnDestination takes the same
  // non-recursive mutex and would otherwise deadlock.
  if (localTxWith(LocalTxMode::multiUnicast)) {
    std::lock_guard<std::mutex> lock(mutex_);
    removeStaleAddresses();
  }
  // A broadcast also reaches the host that sent it, so the device's own datagrams are left out by
  // their source address.
  if (localTxWith(LocalTxMode::broadcast) && addressText(source.sin_addr) == localAddress_) return;
  // Loaded once so that the null test and the call use the same pointer even if setDelegate runs
  // in between. The delegate must outlive a call already under way.
  UDPDeviceDelegate* delegate = delegate_.load();
  if (zarpClientFlag.load() && delegate)
    delegate->networkUDPDidReceivePacket(data, int(message.msg_len), source, interfaceIndex, receiveTime);
}

void UDPDeviceBSD::learnDestination(const sockaddr_in& source) {
  if (!localTxWith(LocalTxMode::multiUnicast)) return;
  sockaddr_in receiver{};
  receiver.sin_family = AF_INET;
  receiver.sin_addr = source.sin_addr;
  // The source port is ignored: sends go to the receiver's kZarpPort, and two sockets on one host
  // count as a single receiver.
  receiver.sin_port = htons(kZarpPort);
  uint64_t now = ZARPClockSource::monotonicNs();
  std::lock_guard<std::mutex> lock(mutex_);
  bool known = false;
  for (auto& e : destinations_) {
    if (e.address.sin_addr.s_addr == source.sin_addr.s_addr) {
      e.lastHeardNs = now;
      known = true;
      break;
    }
  }
  if (!known) {
    destinations_.push_back({receiver, now});
    // Also brings destinationCount_ up to date, as the pruning below does.
    logAllDestAddresses();
  }
  removeStaleAddresses();
}

// The caller holds mutex_.
uint32_t UDPDeviceBSD::logAllDestAddresses() {
  if (destinations_.empty()) zlog("No addresses to log.", 2, "UDPDevice::logAllDestAddresses");
  for (const auto& e : destinations_)
    zlog("Multi-unicast.Tx.\u26a0\ufe0f\u26a0\ufe0f\u26a0\ufe0fReceiverIP: " + addressText(e.address.sin_addr), 4,
         "UDPDevice::logAllDestAddresses");
  destinationCount_ = uint32_t(destinations_.size());
  return destinationCount_;
}

// The caller holds mutex_, and numOfDestinations relies on the count stored at the end.
void UDPDeviceBSD::removeStaleAddresses() {
  // Read under the lock, after the times in the list were taken, so with a clock that does not run
  // backwards the unsigned difference cannot wrap.
  uint64_t now = ZARPClockSource::monotonicNs();
  // The index moves on only when an entry stays: after erasing entry 1 of three, the old entry 2
  // sits at 1 and is still to be tested.
  for (size_t i = 0; i < destinations_.size();) {
    // A receiver last heard at 1 s is kept at 6.9 s and removed at 7 s, when the difference of
    // 6000000000 ns first exceeds the limit.
    if (now - destinations_[i].lastHeardNs > kStaleAfterNs) {
      std::string text = addressText(destinations_[i].address.sin_addr);
      destinations_.erase(destinations_.begin() + long(i));
      zlog("\u26a0\ufe0f\u26a0\ufe0f\u26a0\ufe0f\u274c\u274c\u274cRemoving stale address: " + text +
               ", dest_no: " + std::to_string(destinations_.size()),
           4, "UDPDevice::removeStaleAddresses");
    } else {
      ++i;
    }
  }
  destinationCount_ = uint32_t(destinations_.size());
}

uint32_t UDPDeviceBSD::numOfDestinations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destinationCount_;
}

// Compares the address alone, so the port in the argument does not matter.
bool UDPDeviceBSD::hasDestination(const sockaddr_in& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : destinations_)
    if (e.address.sin_addr.s_addr == address.sin_addr.s_addr) return true;
  return false;
}

// Returns a copy, which may be read without the lock but does not follow later changes.
std::vector<sockaddr_in> UDPDeviceBSD::destinations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<sockaddr_in> out;
  for (const auto& e : destinations_) out.push_back(e.address);
  return out;
}

// A failure goes to the log only, at a limited rate; the caller of send is not told.
void UDPDeviceBSD::sendOne(int fd, const uint8_t* data, uint32_t length, const sockaddr_in& to) {
  if (sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    zlogLimited(sendFailLogLimit_, std::string("Failed to send network packet. Error: ") + std::strerror(errno), 1,
                "UDPDeviceBSD::send");
}

void UDPDeviceBSD::send(const uint8_t* data, uint32_t length, sockaddr_in destination) {
  int fd = fd_.load();
  if (fd < 0) return;  // closed on a failure path: no I/O on a stale number
  // Outside multi-unicast the given destination is used and no lock is taken. In multi-unicast it
  // is ignored, and an empty list sends nothing.
  if (!localTxWith(LocalTxMode::multiUnicast)) {
    sendOne(fd, data, length, destination);
    return;
  }
  // Held across all the sends, so a slow sendto also delays learning and the listener's pruning.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : destinations_) {
    uint64_t start = ZARPClockSource::monotonicNs();
    // Called once per receiver, so the rate covers all copies: 1000 bytes to three receivers count
    // as 3000.
    multiUnicastlogSendingRateInfo(length, ZARPClockSource::nowMs());
    sendOne(fd, data, length, e.address);
    uint64_t took = ZARPClockSource::monotonicNs() - start;
    // The limit is 3 ms in nanoseconds, and the time measured includes the rate bookkeeping above.
    if (took > 3000000) {
      char ms[32];
      std::snprintf(ms, sizeof ms, "%f", double(took) / 1e6);
      // Shared by all devices, whereas sendFailLogLimit_ belongs to one.
      static LogRateLimit limit;
      zlogLimited(
          limit,
          std::string("sendto\U0001FAE3\U0001FAE3\U0001FAE3\U0001F921\U0001F921\U0001F921timeDiff: ") + ms + " ms", 4,
          "UDPDevice::send");
    }
  }
}

// The caller holds mutex_, which guards the window's fields.
void UDPDeviceBSD::multiUnicastlogSendingRateInfo(uint32_t length, uint32_t nowMs) {
  rateBytes_ += length;
  // Unsigned subtraction gives the right span even when the millisecond count wraps. The window
  // starts at 0, so the first call usually closes it at once.
  uint32_t elapsed = nowMs - rateWindowStartMs_;
  if (elapsed <= 2000) return;
  // Bits divided by milliseconds times 1000 give Mbit/s: 2500000 bytes in 2001 ms are 20000000 /
  // 2001000, about 9.995, which rounds to 10.
  lastRateMbps_ = float(int32_t(rateBytes_ * 8)) / float(elapsed * 1000);
  int32_t rounded = int32_t(lastRateMbps_ + 0.5f);
  // Logged only when the whole number changes; the initial -1 lets a first rate of 0 be logged
  // too.
  if (rounded != lastRoundedRate_) {
    zlog("\U0001F680\U0001F680\U0001F680tx_mbps:" + std::to_string(rounded) +
             ", dest_no:" + std::to_string(destinations_.size()),
         4, "UDPDeviceBSD::multiUnicastlogSendingRateInfo");
    lastRoundedRate_ = rounded;
  }
  rateBytes_ = 0;
  rateWindowStartMs_ = nowMs;
}

void UDPDeviceBSD::closeSocketFd() {
  // The exchange gives the descriptor to one caller only, so repeated or concurrent calls cannot
  // close it twice, and new sends see -1 at once.
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  if (joined_) {
    if (setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership_, sizeof membership_) != 0)
      zlog("IP_DROP_MEMBERSHIP failed", 1, "UDPDeviceBSD::closeSocketFd");
    joined_ = false;
  }
  if (close(fd) != 0) {
    zlog("failed to close recvSockFd: " + std::to_string(fd), 1, "UDPDeviceBSD::closeSocketFd");
  } else {
    zlog("success close recvSockFd:" + std::to_string(fd), 4, "UDPDeviceBSD::closeSocketFd");
  }
}

std::string UDPDeviceFactory::getBroadcastAddress(const std::string& name) {
  // Serves only to carry the interface query and is closed on each path once opened.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return "";
  }
  ifreq request{};
  // Copies at most IFNAMSIZ - 1 characters into a zeroed field, so the name stays terminated; a
  // longer name is cut.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_addr.sa_family = AF_INET;
  if (ioctl(fd, SIOCGIFBRDADDR, &request) != 0) {
    // Reported before close, which could overwrite errno.
    std::perror("SIOCGIFBRDADDR");
    close(fd);
    return "";
  }
  close(fd);
  return addressText(reinterpret_cast<sockaddr_in*>(&request.ifr_broadaddr)->sin_addr);
}

// With zarpLocalTx set the mode decides and the text is used only for unicast; otherwise the text
// is the destination. The port applies in every case.
sockaddr_in UDPDeviceFactory::makeSockaddr(const std::string& text, uint16_t port, const std::string& apName) {
  const char* tag = "UDPDeviceFactory::makeSockaddr";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Unparsable text leaves INADDR_ANY in place rather than failing, and a null prefix keeps that
  // silent.
  auto convert = [&](const std::string& t, const char* prefix) {
    if (inet_pton(AF_INET, t.c_str(), &a.sin_addr) != 1) {
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (prefix) zlog(std::string(prefix) + t + ", Fallback to INADDR_ANY", 1, tag);
    }
  };
  if (zarpLocalTx.load()) {
    switch (localTxMode.load()) {
      case LocalTxMode::broadcast: {
        // The limited broadcast address stands in when no interface is named or its own broadcast
        // address cannot be read.
        std::string b = "255.255.255.255";
        if (!apName.empty()) {
          std::string found = getBroadcastAddress(apName);
          if (!found.empty()) b = found;
        }
        zlog("braodcastAddr: " + b + ", accessPointInterfaceName: " + apName, 4, tag);
        convert(b, nullptr);
        break;
      }
      case LocalTxMode::multicast:
        // Must match multicastGroup_ in UDPDeviceBSD, the group that receivers join.
        convert("239.0.0.1", nullptr);
        break;
      case LocalTxMode::unicast:
        convert(text, "Unicast. Invalid IP address format - ");
        break;
      default:
        break;  // multi-unicast sends to the learned receivers
    }
  } else if (debugZarpLocalRx.load()) {
    convert(text, "Rx. Invalid IP address format - ");
  } else {
    convert(text, "Invalid IP address format - ");
  }
  zlog(">>>>  " + modeNames() + ", DEST_IP:" + addressText(a.sin_addr) + ", DEST_PORT:" + std::to_string(port), 4,
       "\U0001F680\U0001F680\U0001F6DC\U0001F6DC\U0001F6DCUDPDeviceFactory::destSockAddr");
  return a;
}

int CheckUdpPortAvailability() {
  // A fixed command: nothing from outside reaches the shell.
  std::string output;
  // fuser prints the PIDs to standard output and the rest to standard error, which is discarded.
  // If the command cannot start, output stays empty and the PID comes out as 0.
  if (FILE* pipe = popen("fuser 25605/udp 2>/dev/null", "r")) {
    char piece[128];
    while (std::fgets(piece, sizeof piece, pipe)) output += piece;
    pclose(pipe);
  } else {
    std::fputs("popen() failed!", stdout);
  }
  std::string banner(43, '%');
  std::printf("%s\nCheck UDP Port Availability:\n", banner.c_str());
  int pid = pidFromPortCheckOutput(output);
  if (pid == 0) {
    std::printf("The port is available!\n%s\n\n", banner.c_str());
  } else {
    std::printf("The port is used by PID: %d\n%s\n\n", pid, banner.c_str());
  }
  return pid;
}

// Only the first number counts: " 1234 5678" gives 1234.
int pidFromPortCheckOutput(const std::string& output) {
  const char* p = output.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (*p == '\0') return 0;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good PID.
  errno = 0;
  char* end = nullptr;
  long pid = std::strtol(p, &end, 10);
  // Output that is not a PID tells nothing about the port.
  if (end == p || errno == ERANGE || pid <= 0 || pid > 0x7fffffffL) {
    zlog("unexpected port check output", 1, "CheckUdpPortAvailability");
    return 0;
  }
  return int(pid);
}

int CheckUdpPortAvailabilityEntry() { return CheckUdpPortAvailability(); }

}  // namespace zarp
