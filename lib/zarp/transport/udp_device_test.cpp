// UDP devices against plain sockets, on the loopback (cloud connection) and
// across a veth pair between two network namespaces made by the test (local
// modes: multi-unicast, broadcast, multicast).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "zarp/transport/control_packets.h"
#include "zarp/transport/datagram_intake.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/receiver_refusals.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/testing/log_capture.h"
#include "zarp/transport/testing/net_namespaces.h"
#include "zarp/transport/udp_device.h"

namespace zarp {
namespace {

using namespace std::chrono_literals;

// Bounds a wait for a datagram that must come: only a hang, never a busy
// machine, reaches it.
constexpr int kArrivalBoundMs = 60000;

// The first datagram on a link just made may not pass on a busy machine:
// sent again, backing off (0.5 s more each time, 12 tries), until
// listen(milliseconds) hears something. What was heard, or empty.
template <typename Send, typename Listen>
std::vector<uint8_t> resendUntilHeard(Send send, Listen listen) {
  std::vector<uint8_t> heard;
  for (int attempt = 1; attempt <= 12 && heard.empty(); ++attempt) {
    send();
    heard = listen(500 * attempt);
  }
  return heard;
}

// Collects what a device delivers; optionally passes it through the
// validated intake first, as the ZARP client does.
class Recorder : public UDPDeviceDelegate {
 public:
  void networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t, uint32_t) override {
    std::vector<uint8_t> bytes(data, data + length);
    if (const DatagramIntake* validated = intake.load()) {
      if (!openDatagram(*validated, limits_, bytes.data(), length, source)) return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({bytes, source});
    cv_.notify_all();
  }
  // The next datagram, or an empty one once `within` has passed (by
  // default the hang bound).
  std::pair<std::vector<uint8_t>, sockaddr_in> next(
      std::chrono::milliseconds within = std::chrono::milliseconds(kArrivalBoundMs)) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, within, [&] { return !received_.empty(); });
    if (received_.empty()) return {};
    auto front = received_.front();
    received_.erase(received_.begin());
    return front;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  std::atomic<const DatagramIntake*> intake{nullptr};  // set while the listener runs

 private:
  DatagramIntakeLogLimits limits_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::vector<uint8_t>, sockaddr_in>> received_;
};

std::vector<uint8_t> key() {
  std::vector<uint8_t> k(2048);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 29 + 3);
  return k;
}

class UdpDevices : public ::testing::Test {
 protected:
  void SetUp() override { zarpClientFlag = true; }
  void TearDown() override {
    // Every listener has ended before the devices, and what they deliver
    // to (fixture members declared first), go.
    for (auto& d : devices_) {
      d->stopListener();
      d->closeSocketFd();
    }
    devices_.clear();
    zarpClientFlag = false;
    zarpLocalTx = false;
    debugZarpLocalRx = false;
    localTxMode = LocalTxMode::none;
  }
  void setMode(bool localTx, bool localRx, LocalTxMode mode) {
    zarpLocalTx = localTx;
    debugZarpLocalRx = localRx;
    localTxMode = mode;
  }
  // A started device on an interface inside a namespace (the current one
  // when ns is empty).
  UDPDeviceBSD* device(const std::string& ns, const std::string& interface, Recorder* delegate, bool* started) {
    std::unique_ptr<UDPDeviceBSD> made;
    NetNamespacePair::runIn(ns, [&] {
      made = std::make_unique<UDPDeviceBSD>(&id_, interface);
      made->setDelegate(delegate);
      *started = made->startNetwork(kZarpPort, true, 100);
    });
    devices_.push_back(std::move(made));
    return devices_.back().get();
  }
  std::unique_ptr<NetNamespacePair> namespaces() { return std::make_unique<NetNamespacePair>(); }

  UDPDeviceID id_{0};
  // What the devices' listeners deliver to: alive until they have stopped.
  Recorder got;
  const std::vector<uint8_t> key_ = key();
  std::optional<DatagramIntake> intake_;
  std::vector<std::unique_ptr<UDPDeviceBSD>> devices_;
};

#define SKIP_WITHOUT(pair) \
  if (!(pair)->failure().empty()) GTEST_SKIP() << (pair)->failure()

std::vector<uint8_t> enciphered(std::vector<uint8_t> bytes) {
  auto k = key();
  run_encrypt_decrypt(bytes.data(), uint32_t(bytes.size()), k.data(), unsigned(k.size()), 16);
  return bytes;
}

TEST_F(UdpDevices, CloudConnectionExchangesDatagramsFromASystemChosenPort) {
  setMode(false, false, LocalTxMode::none);
  PeerSocket server("", "127.0.0.1", 0);
  ASSERT_TRUE(server.ok());
  bool started = false;
  UDPDeviceBSD* d = device("", "lo", &got, &started);
  ASSERT_TRUE(started);
  EXPECT_EQ(d->localAddress(), "127.0.0.1");
  std::vector<uint8_t> hello = {1, 2, 3, 4, 5};
  d->send(hello.data(), uint32_t(hello.size()), UDPDeviceFactory::makeSockaddr("127.0.0.1", server.port(), ""));
  sockaddr_in from{};
  ASSERT_EQ(server.receive(kArrivalBoundMs, &from), hello);
  EXPECT_NE(ntohs(from.sin_port), kZarpPort) << "the cloud connection does not bind its port";
  std::vector<uint8_t> reply = {9, 8, 7};
  server.sendTo(from, reply);
  auto [bytes, source] = got.next();
  EXPECT_EQ(bytes, reply);
  EXPECT_EQ(ntohs(source.sin_port), server.port());
}

// A started device on loopback without a listener (the test makes the
// passes), that the server has heard from at `from`.
class QuietUdpDevice : public UdpDevices {
 protected:
  void SetUp() override {
    UdpDevices::SetUp();
    setMode(false, false, LocalTxMode::none);
    ASSERT_TRUE(server.ok());
    quiet = std::make_unique<UDPDeviceBSD>(&id_, "lo");
    quiet->setDelegate(&got);
    ASSERT_TRUE(quiet->startNetwork(kZarpPort, false, 100));
    std::vector<uint8_t> hello = {1};
    quiet->send(hello.data(), 1, UDPDeviceFactory::makeSockaddr("127.0.0.1", server.port(), ""));
    ASSERT_EQ(server.receive(kArrivalBoundMs, &from), hello);
  }
  void TearDown() override {
    if (quiet) quiet->closeSocketFd();
    UdpDevices::TearDown();
  }

  PeerSocket server{"", "127.0.0.1", 0};
  sockaddr_in from{};
  std::unique_ptr<UDPDeviceBSD> quiet;
};

// A stream's datagrams arrive faster than one a period: a pass takes what
// waits (up to its bound), where taking one a pass let delivery fall ever
// further behind a 1080p50 or 2160p25 stream on a busy device.
TEST_F(QuietUdpDevice, AReceivePassTakesEveryDatagramThatWaitsUpToItsBound) {
  const size_t sent = UDPDeviceBSD::kMaxDatagramsPerPass + 36;
  for (size_t i = 0; i < sent; ++i) server.sendTo(from, {uint8_t(i), 2, 3});
  quiet->receiverDispatchSourceEventHandler(quiet->deviceIndex());
  EXPECT_EQ(got.pending(), size_t(UDPDeviceBSD::kMaxDatagramsPerPass));
  quiet->receiverDispatchSourceEventHandler(quiet->deviceIndex());
  EXPECT_EQ(got.pending(), sent);
  quiet->receiverDispatchSourceEventHandler(quiet->deviceIndex());
  EXPECT_EQ(got.pending(), sent) << "a pass on an empty socket returns at once";
  for (size_t i = 0; i < sent; ++i) EXPECT_EQ(got.next().first[0], uint8_t(i)) << "in the order sent";
}

// A datagram longer than the receive buffer is cut by the socket: it is
// dropped unseen, and counted for the host's report.
TEST_F(QuietUdpDevice, ACutDatagramIsDroppedAndCounted) {
  const uint64_t before = receiverRefusals(ReceiverRefusal::cut);
  server.sendTo(from, std::vector<uint8_t>(UDPDeviceBSD::kReceiveBufferSize + 1, 7));
  server.sendTo(from, {1, 2, 3});
  quiet->receiverDispatchSourceEventHandler(quiet->deviceIndex());
  EXPECT_EQ(got.pending(), 1u) << "only the whole datagram is delivered";
  EXPECT_EQ(got.next().first, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(receiverRefusals(ReceiverRefusal::cut) - before, 1u);
}

// While the listener is off its core (a busy machine, a stall), a key
// frame's burst waits in the socket: the system's default queue held about
// 90 full datagrams and dropped the rest without a word, and with them
// frames the sender had sent.
TEST_F(UdpDevices, AKeyFramesBurstWaitsInTheSocketWhileTheListenerIsAway) {
  setMode(false, false, LocalTxMode::none);
  PeerSocket server("", "127.0.0.1", 0);
  ASSERT_TRUE(server.ok());
  auto away = std::make_unique<UDPDeviceBSD>(&id_, "lo");
  away->setDelegate(&got);
  ASSERT_TRUE(away->startNetwork(kZarpPort, false, 100)) << "no listener: the test makes the passes";
  int granted = 0;
  socklen_t length = sizeof granted;
  ASSERT_EQ(getsockopt(away->socketFd(), SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
  if (granted / 2 < UDPDeviceBSD::kSocketReceiveBytes)
    GTEST_SKIP() << "the system grants " << granted / 2 << " bytes (net.core.rmem_max, no CAP_NET_ADMIN)";
  std::vector<uint8_t> hello = {1};
  away->send(hello.data(), 1, UDPDeviceFactory::makeSockaddr("127.0.0.1", server.port(), ""));
  sockaddr_in from{};
  ASSERT_EQ(server.receive(kArrivalBoundMs, &from), hello);
  // About 2 MB: a 1080p key frame with its repair symbols, and more.
  const size_t sent = 1500;
  std::vector<uint8_t> datagram(1400);
  for (size_t i = 0; i < sent; ++i) {
    datagram[0] = uint8_t(i);
    datagram[1] = uint8_t(i >> 8);
    server.sendTo(from, datagram);
  }
  for (size_t passes = 0; passes * UDPDeviceBSD::kMaxDatagramsPerPass < sent + 64; ++passes)
    away->receiverDispatchSourceEventHandler(away->deviceIndex());
  ASSERT_EQ(got.pending(), sent) << "datagrams lost in the socket's queue";
  for (size_t i = 0; i < sent; ++i) {
    auto bytes = got.next().first;
    ASSERT_EQ(bytes.size(), datagram.size());
    EXPECT_EQ(size_t(bytes[0] | bytes[1] << 8), i) << "in the order sent";
  }
  away->closeSocketFd();
}

TEST_F(UdpDevices, MultiUnicastLearnsOnlyValidatedReceiversAndForgetsSilentOnes) {
  auto ns = namespaces();
  SKIP_WITHOUT(ns);
  setMode(true, false, LocalTxMode::multiUnicast);
  bool started = false;
  UDPDeviceBSD* d = device(ns->a, ns->linkA, &got, &started);
  ASSERT_TRUE(started);
  intake_.emplace(DatagramIntake{key_.data(), unsigned(key_.size()), 0x123, true, d});
  got.intake = &*intake_;
  PeerSocket receiver(ns->b, ns->addressB, kZarpPort), stranger(ns->b, ns->addressB2, 40000);
  ASSERT_TRUE(receiver.ok() && stranger.ok());

  // Garbage and a packet for another device teach the device nothing.
  stranger.sendTo(ns->addressA, kZarpPort, {0xde, 0xad});
  stranger.sendTo(ns->addressA, kZarpPort, enciphered(HeartBeatPacket(0x999).serialise()));
  std::vector<uint8_t> payload = {0x42, 0x43};
  d->send(payload.data(), 2, sockaddr_in{});
  EXPECT_TRUE(receiver.receive(300).empty());
  EXPECT_EQ(d->numOfDestinations(), 0u);

  // A valid packet from any source port adds the sender at the ZARP port.
  PeerSocket other(ns->b, ns->addressB, 40001);
  other.sendTo(ns->addressA, kZarpPort, enciphered(HeartBeatPacket(0x123).serialise()));
  ASSERT_FALSE(got.next().first.empty());
  EXPECT_EQ(d->numOfDestinations(), 1u);
  EXPECT_TRUE(d->hasDestination(ipv4(ns->addressB, 0)));
  EXPECT_FALSE(d->hasDestination(ipv4(ns->addressB2, 0)));
  d->send(payload.data(), 2, sockaddr_in{});
  EXPECT_EQ(receiver.receive(kArrivalBoundMs), payload);

  // Silent for 6 s: removed on the next arrival from anyone.
  std::this_thread::sleep_for(6100ms);
  EXPECT_EQ(d->numOfDestinations(), 1u) << "removal runs only on arrivals";
  stranger.sendTo(ns->addressA, kZarpPort, {0x00});
  for (int i = 0; i < kArrivalBoundMs / 10 && d->numOfDestinations() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d->numOfDestinations(), 0u);
}

TEST_F(UdpDevices, BroadcastReachesPeersAndDropsTheDevicesOwnDatagrams) {
  auto ns = namespaces();
  SKIP_WITHOUT(ns);
  setMode(true, false, LocalTxMode::broadcast);
  bool started = false;
  UDPDeviceBSD* d = device(ns->a, ns->linkA, &got, &started);
  ASSERT_TRUE(started);
  PeerSocket peer(ns->b, "0.0.0.0", kZarpPort);
  ASSERT_TRUE(peer.ok());
  sockaddr_in destination{};
  NetNamespacePair::runIn(ns->a, [&] { destination = UDPDeviceFactory::makeSockaddr("", kZarpPort, ns->linkA); });
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &destination.sin_addr, text, sizeof text);
  EXPECT_EQ(std::string(text), ns->broadcast);
  std::vector<uint8_t> hello = {7, 7, 7};
  EXPECT_EQ(resendUntilHeard([&] { d->send(hello.data(), 3, destination); }, [&](int ms) { return peer.receive(ms); }),
            hello);

  PeerSocket self(ns->a, ns->addressA, 40002);
  self.sendTo(ns->addressA, kZarpPort, {1});
  peer.sendTo(ns->addressA, kZarpPort, {2});
  auto [bytes, source] = got.next();
  EXPECT_EQ(bytes, std::vector<uint8_t>{2}) << "the device's own address is filtered";
}

TEST_F(UdpDevices, LocalReceiveJoinsTheMulticastGroup) {
  auto ns = namespaces();
  SKIP_WITHOUT(ns);
  setMode(false, true, LocalTxMode::multicast);
  bool started = false;
  UDPDeviceBSD* d = device(ns->b, ns->linkB, &got, &started);
  ASSERT_TRUE(started);
  std::string groups;
  NetNamespacePair::runIn(ns->b, [&] {
    std::ifstream in("/proc/thread-self/net/igmp");
    std::stringstream all;
    all << in.rdbuf();
    groups = all.str();
  });
  EXPECT_NE(groups.find("010000EF"), std::string::npos) << groups;
  PeerSocket sender(ns->a, ns->addressA, 0);
  ASSERT_TRUE(sender.ok());
  EXPECT_EQ(resendUntilHeard(
                [&] {
                  sender.sendTo("239.0.0.1", kZarpPort, {3, 1, 4});
                },
                [&](int ms) { return got.next(std::chrono::milliseconds(ms)).first; }),
            (std::vector<uint8_t>{3, 1, 4}));
  d->closeSocketFd();
  EXPECT_EQ(d->socketFd(), -1);
}

TEST_F(UdpDevices, AStartThatFailsLeavesNoDescriptorBehind) {
  auto ns = namespaces();
  SKIP_WITHOUT(ns);
  ASSERT_EQ(ns->exec(ns->a, "ip link add zbare type veth peer name zbare1"), 0);
  setMode(true, false, LocalTxMode::unicast);
  LogCapture log;
  bool started = true;
  UDPDeviceBSD* d = device(ns->a, "zbare", nullptr, &started);
  EXPECT_FALSE(started);
  EXPECT_EQ(d->localAddress(), "");
  EXPECT_EQ(d->socketFd(), -1);
  EXPECT_TRUE(log.has(4, "UDPDeviceBSD", "Interface: zbare not found or has no IPv4 address "));
  std::vector<uint8_t> bytes = {1};
  d->send(bytes.data(), 1, ipv4(ns->addressB, kZarpPort));  // skipped, not sent on a stale number
}

// Any host that reaches the port can send datagrams that are refused, one
// after another: the receiver tells each refusal once per interval, and
// counts every one for the host.
TEST(DatagramIntake, RefusalsThatRepeatPerDatagramAreLimited) {
  std::vector<uint8_t> key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
  auto datagram = [](uint8_t channel, uint32_t device, size_t length) {
    std::vector<uint8_t> d(length);
    BasicPacketHeader(kTransmissionInfoKind, channel, device).write(d.data());
    return d;
  };
  std::vector<uint8_t> otherDevice = datagram(transmissionInfoChannel, 0x321, 5);
  otherDevice[4] = 0xF0;  // a heartbeat
  const char* intakeTag = "ZARPClient::networkUDPDidReceivePacket";
  const char* factoryTag = "PacketFactory::packet";
  struct Row {
    const char* what;
    std::vector<uint8_t> plain;
    bool connected;
    const char* tag;
    const char* line;
    ReceiverRefusal reason;  // counted for the host's report, each time
  };
  const Row rows[] = {
      {"longer than the key", std::vector<uint8_t>(key.size() + 1), true, intakeTag, "Invalid run_encrypt_decrypt",
       ReceiverRefusal::undecipherable},
      {"no packet", std::vector<uint8_t>(2), true, intakeTag, "Invalid packet header.", ReceiverRefusal::notPacket},
      {"cut timing packet", datagram(timingChannel, 0x123, 4), true, factoryTag,
       "short timing datagram dropped: 4 bytes, needs 5", ReceiverRefusal::notPacket},
      {"code symbol before connecting", datagram(videoChannel, 0x123, 12), false, factoryTag,
       "rx while isConnected is false", ReceiverRefusal::notPacket},
      {"another device", otherDevice, true, intakeTag, "DeviceID:801 not registered. ExpectedID:291",
       ReceiverRefusal::otherDevice},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DatagramIntake intake{key.data(), unsigned(key.size()), 0x123, row.connected, nullptr};
    DatagramIntakeLogLimits limits;
    LogCapture log;
    const uint64_t before = receiverRefusals(row.reason);
    for (int i = 0; i < 100; ++i) {
      std::vector<uint8_t> bytes = row.plain;
      if (bytes.size() <= key.size()) {
        ASSERT_EQ(run_encrypt_decrypt(bytes.data(), uint32_t(bytes.size()), key.data(), unsigned(key.size()), 16), 1);
      }
      EXPECT_EQ(openDatagram(intake, limits, bytes.data(), int(bytes.size()), sockaddr_in{}), nullptr);
    }
    size_t lines = 0;
    for (const LogCapture::Line& line : log.lines())
      lines += line.tag == row.tag && line.message.find(row.line) != std::string::npos;
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(receiverRefusals(row.reason) - before, 100u);
  }
}

TEST_F(UdpDevices, PortCheckNamesTheHolder) {
  auto ns = namespaces();
  SKIP_WITHOUT(ns);
  int freeResult = -1, heldResult = -1;
  testing::internal::CaptureStdout();
  NetNamespacePair::runIn(ns->a, [&] { freeResult = CheckUdpPortAvailabilityEntry(); });
  PeerSocket holder(ns->b, "0.0.0.0", kZarpPort);
  ASSERT_TRUE(holder.ok());
  NetNamespacePair::runIn(ns->b, [&] { heldResult = CheckUdpPortAvailability(); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(freeResult, 0);
  EXPECT_EQ(heldResult, int(getpid()));
  EXPECT_NE(out.find("The port is available!\n"), std::string::npos);
  EXPECT_NE(out.find("The port is used by PID: " + std::to_string(getpid())), std::string::npos);
}

TEST(PortCheck, ReadsThePidWithoutTrustingTheOutput) {
  struct Row {
    const char* output;
    int pid;
  };
  for (const Row& r : std::vector<Row>{{"", 0},
                                       {"  \n", 0},
                                       {" 1234\n", 1234},
                                       {"  77  88\n", 77},
                                       {"abc", 0},
                                       {"-5", 0},
                                       {"99999999999999999999", 0}})
    EXPECT_EQ(pidFromPortCheckOutput(r.output), r.pid) << r.output;
}

TEST(UDPChannelDescriptor, KeyPacksAddressPortAndDevice) {
  UDPDeviceID id(5);
  sockaddr_in a = ipv4("10.0.0.1", 25605);
  uint64_t expected = ((uint64_t(a.sin_addr.s_addr) << 16 | a.sin_port) << 16) + 5;
  EXPECT_EQ(UDPChannelDescriptor(&id, a).key(), expected);
  UDPDeviceID negative(-1);
  EXPECT_EQ(UDPChannelDescriptor(&negative, a).key(), expected - 6);
}

}  // namespace
}  // namespace zarp
