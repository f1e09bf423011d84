// The ZARP client against zarp-peer as its server, each in a network
// namespace of its own: start, connection and the control packets the
// client sends; the server's latency report in the delivery delay; monitor
// video in order across the frame counter's wrap, the protocol clock's wrap
// and a sender's restart; a server's NetIO nested without end; an H.264
// 1080p50 stream through 0 % and 10 % loss read back by ffprobe; a client
// started twice; a peer that ends stream after stream; the decoder's reports
// retiring frames at the sender. Needs root
// (namespaces), ffmpeg and ffprobe, and the zarp-peer program.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zarp/client/netio_message.h"
#include "zarp/client/testing/zarp_node.h"
#include "zarp/transport/clock_source.h"
#include "zarp/transport/lt_random.h"
#include "zarp/transport/lt_seed_table.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/serial_number.h"
#include "zarp/transport/stream_bundle.h"
#include "zarp/transport/testing/net_namespaces.h"
#include "zarp/transport/testing/peer_process.h"
#include "zarp/transport/testing/test_files.h"

using namespace std::chrono_literals;

namespace zarp {
namespace {

constexpr uint32_t kZarpID = 4242;

// A 1080p50 H.264 stream of 150 frames, made once.
const std::string& h264File() {
  static std::string file = [] {
    std::string path = scratchDir() + "/testsrc1080p50.h264";
    std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=50 -frames:v 150 -c:v libx264 "
        "-preset ultrafast -g 25 -pix_fmt yuv420p -f h264 " +
        path + " >/dev/null 2>&1";
    return std::system(make.c_str()) == 0 ? path : std::string();
  }();
  return file;
}

struct Delivered {
  uint16_t sequence;
  uint32_t sendMs;
  uint32_t deliveredMs;
  std::vector<uint8_t> bytes;
};

class ClientLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<NetNamespacePair>();
    if (!ns_->failure().empty()) GTEST_SKIP() << ns_->failure();
    std::mt19937 random(99);
    key_.resize(1100);
    for (auto& b : key_) b = uint8_t(random());
    keyFile_ = scratchDir() + "/key.bin";
    std::ofstream(keyFile_, std::ios::binary).write(reinterpret_cast<const char*>(key_.data()), long(key_.size()));
  }

  void TearDown() override {
    client_.reset();
    peer_.reset();
    ns_.reset();
  }

  void startPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {zarpPeerPath(),          "--interface", ns_->linkB, "--zarp-id",
                                     std::to_string(kZarpID), "--key-file",  keyFile_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<PeerProcess>(ns_->b, argv);
    ASSERT_FALSE(peer_->waitFor("ready", 60s).empty()) << "zarp-peer did not start";
  }

  // The receiving client (a type-24 device with receiving on: ordered
  // delivery, latency up to 3000 ms) in namespace a.
  void startClient(double lossPercent = 0, int32_t latencyMs = 120) {
    ZarpNodeOptions o;
    o.interfaceName = ns_->linkA;
    o.serverAddress = ns_->addressB;
    o.zarpID = kZarpID;
    o.key = key_;
    o.deviceType = 24;
    o.unordered = false;
    o.receiving = true;
    o.latencyMs = latencyMs;
    client_ = std::make_unique<ZarpNode>(o);
    client_->onBundle = [this](std::unique_ptr<StreamBundle> b) {
      Delivered d{b->sequence, b->timestamp, ZARPClockSource::nowMs(), {}};
      for (const Stream* s : b->streams()) {
        if (s->id.streamType == t_video) d.bytes.assign(s->data, s->data + s->dataLength);
        if (s->id.streamType == t_netIOMesssageVideo) {
          NetIORecord r = decodeNetIOStream(s->data, size_t(s->dataLength));
          std::lock_guard<std::mutex> lock(mutex_);
          netio_.push_back(r);
        }
      }
      b->releaseStreams();
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.push_back(std::move(d));
    };
    client_->onQuality = [this](uint32_t quality, uint32_t receivers) {
      std::lock_guard<std::mutex> lock(mutex_);
      qualities_.push_back({quality, receivers});
    };
    client_->onConnection = [this](bool up) {
      if (up) connects_.fetch_add(1);
    };
    if (lossPercent > 0) {
      auto random = std::make_shared<std::mt19937>(7);
      auto lossMutex = std::make_shared<std::mutex>();
      client_->acceptDatagram = [=](const uint8_t*, int) {
        std::lock_guard<std::mutex> lock(*lossMutex);
        return std::uniform_real_distribution<double>(0, 100)(*random) >= lossPercent;
      };
    }
    bool started = false;
    NetNamespacePair::runIn(ns_->a, [&] { started = client_->start(); });
    ASSERT_TRUE(started);
    // The listener takes one datagram per poll: a deep socket buffer carries
    // a 1080p key frame's burst on a busy machine, as on the peer's side.
    int bufferBytes = 16 << 20;
    setsockopt(client_->device()->socketFd(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
  }

  void waitForConnection(int connects = 1) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (connects_.load() < connects && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(connects_.load(), connects) << "the client did not connect";
    ASSERT_FALSE(peer_->waitFor("connected", 60s).empty()) << "the peer saw no connection";
    // The client's first heartbeat is also the first send that gives it the
    // server's address for its control packets.
    ASSERT_FALSE(peer_->waitFor("heartbeat", 60s).empty()) << "the peer heard no heartbeat";
  }

  // Sends the monitor command and waits until the peer has sent it all and
  // the client had time to deliver it.
  size_t runMonitor(const std::string& options, std::chrono::seconds timeout = 30s) {
    const size_t before = peer_->linesWith("monitor done").size();
    EXPECT_TRUE(peer_->writeLine("monitor " + h264File() + " 50 " + options));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (peer_->linesWith("monitor done").size() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    auto lines = peer_->linesWith("monitor done");
    if (lines.size() == before) return 0;
    std::this_thread::sleep_for(1500ms);  // the last bundles fall due
    return std::stoul(lines.back().substr(13));
  }

  std::vector<Delivered> delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }

  std::vector<std::string> controls(const std::string& subtype) { return peer_->linesWith("control " + subtype); }

  std::unique_ptr<NetNamespacePair> ns_;
  std::vector<uint8_t> key_;
  std::string keyFile_;
  std::unique_ptr<PeerProcess> peer_;
  std::unique_ptr<ZarpNode> client_;
  std::mutex mutex_;  // guards delivered_
  std::vector<Delivered> delivered_;
  std::vector<NetIORecord> netio_;
  std::vector<std::pair<uint32_t, uint32_t>> qualities_;
  std::atomic<int> connects_{0};
};

// Each delivered counter follows the one before it as a serial number.
void expectInOrder(const std::vector<Delivered>& d) {
  for (size_t i = 1; i < d.size(); ++i)
    EXPECT_TRUE(serialAfter16(d[i].sequence, d[i - 1].sequence) || d[i].sequence == 1)
        << "#" << i << ": " << d[i - 1].sequence << " then " << d[i].sequence;
}

uint32_t percentileOf(std::vector<uint32_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

TEST_F(ClientLinkTest, StartConnectAndElevenUserLatencyPackets) {
  ASSERT_FALSE(h264File().empty()) << "ffmpeg makes the test stream";
  startPeer();
  startClient();
  waitForConnection();
  EXPECT_EQ(runMonitor(""), 150u);
  std::vector<Delivered> got = delivered();
  EXPECT_EQ(got.size(), 150u);
  expectInOrder(got);
  // One user-latency packet per received bundle until eleven went out.
  std::vector<std::string> latency = controls("0x50");
  ASSERT_EQ(latency.size(), 11u);
  // Kind 2 on channel 14, the device value, subtype 0x50 with 14 beside it.
  for (const std::string& l : latency)
    EXPECT_EQ(l.substr(22),
              "2e0010925e"
              "00000000"
              "0bb8"
              "0078")
        << l;
  EXPECT_TRUE(controls("0x20").empty()) << "a client that sends nothing sends no buffer time";
}

TEST_F(ClientLinkTest, SendingTellsTheServerItsBufferTimeElevenTimes) {
  startPeer();
  startClient();
  waitForConnection();
  StreamEncoder* audio = client_->createOutgoingStreamEncoder(StreamID(1, t_audio));
  StreamEncoder* video = client_->createOutgoingStreamEncoder(StreamID(0, t_video));
  ASSERT_TRUE(audio && video);
  std::vector<uint8_t> payload(3000, 0x5A);
  auto add = [&](StreamEncoder* e) {
    auto* record = new HostBuffer{int32_t(payload.size()), new uint8_t[payload.size()]};
    std::copy(payload.begin(), payload.end(), record->data);
    e->addStreamWithNextIndex(record, record->data, record->size, nullptr);
  };
  // Audio before any video: the configured latency as buffer time.
  add(audio);
  client_->send({audio}, audioChannel, ZARPClockSource::nowMs(), 21333333, 46.875);
  // Video at 50 fps: the frame duration, as the transmit window is no longer.
  for (int i = 0; i < 30; ++i) {
    add(video);
    client_->send({video}, videoChannel, ZARPClockSource::nowMs(), 20000000, 50.0);
    std::this_thread::sleep_for(20ms);
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (peer_->linesWith("bundle").size() < 31 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peer_->linesWith("bundle").size(), 31u);
  EXPECT_EQ(controls("0x20 3000 120 ").size(), 1u);
  EXPECT_EQ(controls("0x20 3000 20 ").size(), 11u);
  EXPECT_EQ(controls("0x20").size(), 12u);
  EXPECT_TRUE(controls("0x50").empty()) << "nothing was received";
}

TEST_F(ClientLinkTest, TallyAndQualityFromTheServer) {
  ASSERT_FALSE(h264File().empty());
  startPeer();
  startClient();
  waitForConnection();
  // A server that nests without end first (200 KB): the delivery thread
  // that reads it lives, and the message is no tally.
  std::string deep = scratchDir() + "/deep.json";
  std::ofstream(deep) << R"([{"t":22,"m":)" << std::string(100000, '[') << std::string(100000, ']') << "}]";
  ASSERT_TRUE(peer_->writeLine("netio " + deep));
  ASSERT_FALSE(peer_->waitFor("sent netio", 5s).empty());
  std::string file = scratchDir() + "/tally.json";
  std::ofstream(file) << R"([{"t":22,"m":{"t":2}}])";
  ASSERT_TRUE(peer_->writeLine("netio " + file));
  ASSERT_TRUE(peer_->writeLine("quality 7"));
  ASSERT_FALSE(peer_->waitFor("sent quality", 60s).empty());
  runMonitor("");
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(netio_.size(), 2u);
  EXPECT_EQ(netio_[0].type, 255u);
  EXPECT_EQ(netio_[0].payload, nullptr);
  ASSERT_EQ(netio_[1].type, 22u);
  EXPECT_EQ(static_cast<uint8_t*>(netio_[1].payload)[0], 0);
  EXPECT_EQ(static_cast<uint8_t*>(netio_[1].payload)[1], 1);
  std::free(netio_[1].payload);
  // The server's quality reaches the delegate with the next video, beside
  // the receiver count the send side last gave (none here).
  ASSERT_FALSE(qualities_.empty());
  EXPECT_EQ(qualities_.front(), std::make_pair(7u, 0u));
}

TEST_F(ClientLinkTest, TheServersLatencyShowsInTheDeliveryDelay) {
  ASSERT_FALSE(h264File().empty());
  startPeer();
  startClient();
  waitForConnection();
  runMonitor("");
  std::vector<uint32_t> before;
  for (const Delivered& d : delivered()) before.push_back(d.deliveredMs - d.sendMs);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(peer_->writeLine("latency 5 600"));
  ASSERT_FALSE(peer_->waitFor("sent latency", 60s).empty());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (client_->deliveryLatencyMs() != 600 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client_->deliveryLatencyMs(), 600u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.clear();
  }
  runMonitor("");
  std::vector<uint32_t> after;
  for (const Delivered& d : delivered()) after.push_back(d.deliveredMs - d.sendMs);
  ASSERT_FALSE(after.empty());
  // 120 ms, then 600 ms, each with the flight time.
  EXPECT_LT(percentileOf(before, 0.5), 400u);
  EXPECT_GE(percentileOf(after, 0.5), 600u);
  std::printf("delivery - send p50: %u ms at 120 ms, %u ms at 600 ms\n", percentileOf(before, 0.5),
              percentileOf(after, 0.5));
  // A latency above the node's highest is clamped.
  ASSERT_TRUE(peer_->writeLine("latency 5 9000"));
  deadline = std::chrono::steady_clock::now() + 5s;
  while (client_->deliveryLatencyMs() != 3000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client_->deliveryLatencyMs(), 3000u);
}

TEST_F(ClientLinkTest, DeliveryGoesOnAcrossTheCounterAndClockWrapsAndARestart) {
  ASSERT_FALSE(h264File().empty());
  // The peer's protocol clock starts 20 s short of its 32-bit wrap; the
  // client takes the peer's time at the sync, and the stream starts a
  // second before the wrap.
  const int64_t offset = (int64_t(1) << 32) - 20000;
  startPeer({"--clock-offset-ms", std::to_string(offset)});
  startClient();
  waitForConnection();
  const uint32_t clientNow = ZARPClockSource::nowMs();
  ASSERT_GT(clientNow, 0xFFFFFFFFu - 20000) << "the client's clock follows the server's";
  // A first run lets the peer cut the file (and keeps the counters below
  // the next run's start).
  EXPECT_EQ(runMonitor("start=65000"), 150u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.clear();
  }
  ASSERT_LT(ZARPClockSource::nowMs(), 0xFFFFFFFFu - 1500) << "the first run took too long";
  while (ZARPClockSource::nowMs() < 0xFFFFFFFFu - 1500 && ZARPClockSource::nowMs() > 0x80000000u)
    std::this_thread::sleep_for(10ms);
  // Loss at the counter's wrap.
  const size_t sent = runMonitor("start=65530 drop=65534,65535,0");
  EXPECT_EQ(sent, 147u);
  std::vector<Delivered> got = delivered();
  EXPECT_EQ(got.size(), sent);
  expectInOrder(got);
  EXPECT_LT(ZARPClockSource::nowMs(), clientNow) << "the protocol clock wrapped during the run";
  bool crossedClock = false;
  for (size_t i = 1; i < got.size(); ++i) crossedClock |= got[i].sendMs < got[i - 1].sendMs;
  EXPECT_TRUE(crossedClock);
  // A sender that starts again from 1, far behind.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.clear();
  }
  EXPECT_EQ(runMonitor("start=20000 restart=50"), 150u);
  got = delivered();
  EXPECT_EQ(got.size(), 150u);
  expectInOrder(got);
}

TEST_F(ClientLinkTest, H264At1080p50ThroughLossReadsBackWithFfprobe) {
  ASSERT_FALSE(h264File().empty());
  for (double loss : {0.0, 10.0}) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    startPeer();
    startClient(loss, 500);
    waitForConnection();
    const size_t sent = runMonitor("");
    ASSERT_EQ(sent, 150u);
    std::vector<Delivered> got = delivered();
    expectInOrder(got);
    std::string file = scratchDir() + "/received" + std::to_string(int(loss)) + ".h264";
    {
      std::ofstream out(file, std::ios::binary);
      for (const Delivered& d : got) out.write(reinterpret_cast<const char*>(d.bytes.data()), long(d.bytes.size()));
    }
    // The frames the parser finds in the stream (a lost frame also spoils
    // the decoding of those that refer to it until the next key frame).
    std::string probe =
        "ffprobe -v error -count_packets -select_streams v -show_entries "
        "stream=codec_name,width,height,nb_read_packets -of csv=p=0 " +
        file;
    FILE* p = popen(probe.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    std::fgets(line, sizeof line, p);
    pclose(p);
    char codec[32] = {};
    unsigned width = 0, height = 0, frames = 0;
    ASSERT_EQ(std::sscanf(line, "%31[^,],%u,%u,%u", codec, &width, &height, &frames), 4) << line;
    EXPECT_STREQ(codec, "h264");
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
    if (loss == 0)
      EXPECT_EQ(frames, 150u);
    else
      EXPECT_GE(frames, 143u) << "95 % of 150";
    std::vector<uint32_t> flight;
    for (const Delivered& d : got) flight.push_back(d.deliveredMs - d.sendMs);
    std::printf("loss %.0f %%: %zu of %zu delivered, ffprobe %u frames, delivery - send p50 %u ms p95 %u ms\n", loss,
                got.size(), sent, frames, percentileOf(flight, 0.5), percentileOf(flight, 0.95));
    client_.reset();
    peer_.reset();
    delivered_.clear();
    connects_.store(0);
  }
}

// Every code symbol the sender makes for the file's access units, each sent
// alone as the peer's monitor bundle: its symbols cover the serialised bundle.
uint64_t allCodeSymbols(const std::string& file) {
  uint64_t total = 0;
  uint16_t sequence = 0;
  for (const std::vector<uint8_t>& unit : h264AccessUnits(file)) {
    StreamEncoder video(StreamID(1, t_video));
    video.addStreamWithNextIndex(nullptr, unit.data(), int32_t(unit.size()), nullptr);
    StreamBundle bundle(videoChannel, ++sequence, 0, StreamBundle::kKind, {video.currentStream});
    const uint64_t length = bundle.serialise().size();
    const uint32_t size = symbolSizeFor(length);
    const uint32_t k = uint32_t((length + size - 1) / size);
    total += codeSymbolCount(k, fecPlan(k, false, 0.0).factor);
  }
  return total;
}

// Once the client's decoder reports a frame, the sender retires it: the
// repair symbols scheduled for the end of its window never go. Without the
// reports every symbol of every frame would be sent (twice the source
// symbols and more), and a 2160p25 stream falls ever further behind.
TEST_F(ClientLinkTest, DecoderReportsSpareTheRepairSymbolsOfDecodedFrames) {
  ASSERT_FALSE(h264File().empty());
  startPeer();
  startClient(0, 500);
  waitForConnection();
  ASSERT_EQ(runMonitor(""), 150u);
  EXPECT_EQ(delivered().size(), 150u);
  const size_t before = peer_->linesWith("counters video-symbols").size();
  ASSERT_TRUE(peer_->writeLine("counters"));
  const auto deadline = std::chrono::steady_clock::now() + 600s;  // bounds a hang only
  while (peer_->linesWith("counters video-symbols").size() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const auto lines = peer_->linesWith("counters video-symbols");
  ASSERT_GT(lines.size(), before) << "the peer did not report its counters";
  const uint64_t sent = std::stoull(lines.back().substr(std::string("counters video-symbols ").size()));
  const uint64_t all = allCodeSymbols(h264File());
  std::printf("video code symbols sent %llu of %llu made (%.2f)\n", (unsigned long long)sent, (unsigned long long)all,
              all ? double(sent) / double(all) : 0.0);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(double(sent), 0.8 * double(all)) << "decoded frames kept sending their repair symbols";
}

// The program's mappings that it can reach, in KiB; 0 when /proc does not
// say. A thread's stack counts whole; address space only reserved does not:
// a malloc arena, which a new thread may open beside the others (64 MiB
// reserved, a little of it usable), would pass for stacks in the virtual size.
size_t accessibleKiB(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  size_t bytes = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) == 3 && std::string(perms, 3) != "---")
      bytes += size_t(end - start);
  }
  return bytes / 1024;
}

TEST_F(ClientLinkTest, APeerKeepsNoThreadOfTheStreamsItHasEnded) {
  // Each monitor stream runs on a thread of the peer's, here one that ends
  // at once on a file that is not there. A finished thread left unjoined
  // keeps its whole stack mapped; joined, its stack serves the next one.
  startPeer();
  auto endStream = [this] {
    const size_t before = peer_->linesWith("error monitor").size();
    EXPECT_TRUE(peer_->writeLine("monitor /nonexistent/stream.h264 50"));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (peer_->linesWith("error monitor").size() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(peer_->linesWith("error monitor").size(), before + 1) << "the peer did not end the stream";
  };
  endStream();
  const size_t before = accessibleKiB(peer_->pid());
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 6; ++i) endStream();
  rlimit stack{};
  getrlimit(RLIMIT_STACK, &stack);
  const size_t stackKiB = (stack.rlim_cur == RLIM_INFINITY ? size_t(8) << 20 : size_t(stack.rlim_cur)) / 1024;
  EXPECT_LT(accessibleKiB(peer_->pid()), before + 2 * stackKiB) << "six ended streams' threads still hold their stacks";
}

// The client tells its delegate of a connection just before it starts the
// connection's sync thread, so a count read at the delegate's word may come
// first: wait until a sync thread runs, then until the peer hears one more
// heartbeat, by when a second thread started on the same connection runs too.
void expectOneSyncThread(PeerProcess& peer) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ZARPClient::liveSyncThreads() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const size_t heartbeats = peer.linesWith("heartbeat").size();
  while (peer.linesWith("heartbeat").size() == heartbeats && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(peer.linesWith("heartbeat").size(), heartbeats) << "the peer heard no heartbeat";
  EXPECT_EQ(ZARPClient::liveSyncThreads(), 1);
}

TEST_F(ClientLinkTest, AClientStartedTwiceLeavesOneSyncThread) {
  startPeer();
  startClient();
  waitForConnection();
  expectOneSyncThread(*peer_);
  bool started = false;
  NetNamespacePair::runIn(ns_->a, [&] { started = client_->start(); });
  ASSERT_TRUE(started);
  waitForConnection(2);
  expectOneSyncThread(*peer_);
  client_.reset();
  EXPECT_EQ(ZARPClient::liveSyncThreads(), 0);
}

}  // namespace
}  // namespace zarp
