// Two ends of a ZARP connection in network namespaces joined by a veth pair:
// this process's endpoint sends, the zarp-peer program receives, decodes
// and answers. Needs root (the tests skip without namespaces).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarp/client/testing/zarp_node.h"
#include "zarp/transport/clock_source.h"
#include "zarp/transport/interval_sleep.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/testing/log_capture.h"
#include "zarp/transport/testing/net_namespaces.h"
#include "zarp/transport/testing/peer_process.h"
#include "zarp/transport/testing/test_files.h"

namespace zarp {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kZarpID = 4711;

// The frames of a real H.264 stream, cut at the positions ffprobe gives.
const std::vector<std::vector<uint8_t>>& h264Frames() {
  static std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> out;
    std::string file = scratchDir() + "/testsrc.h264";
    std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=30 -frames:v 3000 -c:v libx264 "
        "-preset ultrafast -pix_fmt yuv420p -f h264 " +
        file + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return out;
    out = h264AccessUnits(file);
    return out;
  }();
  return frames;
}

// The payload's channel-14/15 facts of one plain datagram.
bool isHeartbeat(const uint8_t* d, uint32_t n) { return n == 5 && (d[0] & 15) == 14 && d[4] == 0xF0; }
bool isTimingRequest(const uint8_t* d, uint32_t n) { return n == 9 && (d[0] & 15) == 15; }

// What this end sent (heartbeats, timing requests) and when its link went
// down, in monotonic ms; hooked to a node before it starts.
class SendRecord {
 public:
  void watch(ZarpNode& n) {
    n.onSend = [this](const uint8_t* d, uint32_t len) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (isHeartbeat(d, len)) heartbeats_.push_back(ZARPClockSource::monotonicMs());
      if (isTimingRequest(d, len)) requests_.push_back(ZARPClockSource::monotonicMs());
    };
    n.onConnection = [this](bool up) {
      if (up) return;
      downs_.fetch_add(1);
      lastDownAt_.store(ZARPClockSource::monotonicMs());
    };
  }
  std::vector<uint64_t> heartbeats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heartbeats_;
  }
  std::vector<uint64_t> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int downs() const { return downs_.load(); }
  uint64_t lastDownAt() const { return lastDownAt_.load(); }

 private:
  std::mutex mutex_;  // guards the two lists
  std::vector<uint64_t> heartbeats_, requests_;
  std::atomic<int> downs_{0};
  std::atomic<uint64_t> lastDownAt_{0};
};

// Both ends' side of a link, in monotonic ms: the heartbeats and timing
// requests this end sent, and what the peer heard and said of the link
// (its connection lines are timed by the time line before them).
std::string linkStory(const std::vector<uint64_t>& heartbeats, const std::vector<uint64_t>& requests,
                      const std::vector<std::string>& peerLines) {
  std::string story = "sent heartbeats at";
  for (uint64_t t : heartbeats) story += " " + std::to_string(t);
  story += "\nsent timing requests at";
  for (uint64_t t : requests) story += " " + std::to_string(t);
  story += "\nthe peer:";
  unsigned long long protocolNs = 0, rawNs = 0;
  for (const std::string& line : peerLines) {
    if (line.rfind("time ", 0) == 0)
      std::sscanf(line.c_str(), "time %llu %llu", &protocolNs, &rawNs);
    else if (line.rfind("heartbeat ", 0) == 0)
      story += " heard-heartbeat@" + line.substr(10);
    else if (line == "connected" || line == "disconnected" || line.rfind("syncs ", 0) == 0)
      story += " [" + line + " after " + std::to_string(rawNs / 1000000) + "]";
  }
  return story;
}

class EndpointLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<NetNamespacePair>();
    if (!ns_->failure().empty()) GTEST_SKIP() << ns_->failure();
    std::mt19937 random(1234);
    key_.resize(1100);
    for (auto& b : key_) b = uint8_t(random());
    keyFile_ = scratchDir() + "/key.bin";
    std::ofstream(keyFile_, std::ios::binary).write(reinterpret_cast<const char*>(key_.data()), long(key_.size()));
  }

  void TearDown() override {
    node_.reset();
    peer_.reset();
    ns_.reset();
  }

  // A fresh record of what the next node sends; it outlives the node.
  SendRecord& recordSends() {
    sent_ = std::make_unique<SendRecord>();
    return *sent_;
  }

  void startPeer(std::vector<std::string> extra) {
    std::vector<std::string> argv = {zarpPeerPath(),          "--interface", ns_->linkB, "--zarp-id",
                                     std::to_string(kZarpID), "--key-file",  keyFile_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<PeerProcess>(ns_->b, argv);
    ASSERT_FALSE(peer_->waitFor("ready", 60s).empty()) << "zarp-peer did not start";
  }

  // The sending end in namespace a; hooks are set before it starts.
  void startNode(const std::function<void(ZarpNode&)>& hooks = nullptr) {
    ZarpNodeOptions o;
    o.interfaceName = ns_->linkA;
    o.serverAddress = ns_->addressB;
    o.zarpID = kZarpID;
    o.key = key_;
    node_ = std::make_unique<ZarpNode>(o);
    if (hooks) hooks(*node_);
    bool started = false;
    NetNamespacePair::runIn(ns_->a, [&] { started = node_->start(); });
    ASSERT_TRUE(started);
  }

  // Sync replies, heartbeat, connected: on both ends.
  void waitForHandshake() {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!node_->connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(node_->connected()) << "no time sync with the peer";
    ASSERT_FALSE(peer_->waitFor("connected", 60s).empty()) << "the peer heard no heartbeat";
  }

  // Sends the frames as bundles, never more than a few staged at once.
  void sendFrames(const std::vector<std::vector<uint8_t>>& frames, uint64_t txWindowNs, uint64_t muxWindowNs) {
    uint32_t timestamp = 0;
    for (const auto& f : frames) {
      while (node_->control()->videoQueueLength() > 4) sleepForUs(200);
      node_->sendVideo(f, timestamp, txWindowNs, muxWindowNs);
      timestamp += 33;
    }
  }

  // The peer's bundle lines once count have arrived (or the wait ended).
  std::vector<std::string> bundleLines(size_t count, std::chrono::seconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> lines;
    while ((lines = peer_->linesWith("bundle ")).size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return lines;
  }

  void waitForDrain() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    SingleNetworkTransmissionDevice* device = node_->control()->singleNetworkTransmissionDevice(node_->device());
    while (device->framesInFlight() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(device->framesInFlight(), 0u);
    EXPECT_EQ(node_->control()->videoQueueLength(), 0u);
  }

  std::unique_ptr<NetNamespacePair> ns_;
  std::vector<uint8_t> key_;
  std::string keyFile_;
  std::unique_ptr<PeerProcess> peer_;
  std::unique_ptr<ZarpNode> node_;
  std::unique_ptr<SendRecord> sent_;
};

struct BundleLine {
  uint32_t sequence = 0, streams = 0;
  size_t bytes = 0;
  std::string hash;
};

BundleLine parse(const std::string& line) {
  BundleLine b;
  std::istringstream in(line.substr(7));
  in >> b.sequence >> b.streams >> b.bytes >> b.hash;
  return b;
}

std::string hashText(const std::vector<uint8_t>& f) {
  char h[32];
  std::snprintf(h, sizeof h, "%016llx", (unsigned long long)payloadHash(f.data(), f.size()));
  return h;
}

TEST_F(EndpointLinkTest, H264BundlesArriveInOrderWithTheirBytesAndEachIsAnsweredOnce) {
  const auto& frames = h264Frames();
  ASSERT_EQ(frames.size(), 3000u) << "ffmpeg and ffprobe make the test stream";
  startPeer({});
  std::atomic<uint32_t> statsPackets{0};
  startNode([&](ZarpNode& n) {
    n.acceptDatagram = [&](const uint8_t* data, int length) {
      std::vector<uint8_t> plain(data, data + length);
      if (run_encrypt_decrypt(plain.data(), uint32_t(length), key_.data(), unsigned(key_.size()), 16) && length >= 13 &&
          (plain[0] & 15) == 14 && (plain[4] & 0xF0) == 0x00)
        ++statsPackets;
      return true;
    };
  });
  waitForHandshake();
  sendFrames(frames, 5000000, 0);
  std::vector<std::string> lines = bundleLines(frames.size(), 60s);
  ASSERT_EQ(lines.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    BundleLine b = parse(lines[i]);
    ASSERT_EQ(b.sequence, i + 1) << lines[i];
    ASSERT_EQ(b.streams, 1u);
    ASSERT_EQ(b.bytes, frames[i].size()) << "bundle " << i + 1;
    ASSERT_EQ(b.hash, hashText(frames[i])) << "bundle " << i + 1;
  }
  waitForDrain();
  // One decoder-statistics datagram per decoded bundle.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (statsPackets.load() < frames.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(statsPackets.load(), frames.size());
}

TEST_F(EndpointLinkTest, MuxedBundlesArriveWithTheirBytes) {
  const auto& all = h264Frames();
  ASSERT_GE(all.size(), 600u);
  std::vector<std::vector<uint8_t>> frames(all.begin(), all.begin() + 600);
  startPeer({});
  startNode();
  waitForHandshake();
  sendFrames(frames, 5000000, 20000000);
  std::vector<std::string> lines = bundleLines(frames.size(), 30s);
  ASSERT_EQ(lines.size(), frames.size());
  std::map<uint32_t, BundleLine> got;
  for (const auto& l : lines) got[parse(l).sequence] = parse(l);
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(got[uint32_t(i + 1)].hash, hashText(frames[i]));
  waitForDrain();
}

TEST_F(EndpointLinkTest, AtLeastNinetyNineAndAHalfPercentDecodeThroughTenPercentLoss) {
  const auto& frames = h264Frames();
  ASSERT_EQ(frames.size(), 3000u);
  startPeer({"--drop-percent", "10"});
  startNode();
  waitForHandshake();
  sendFrames(frames, 5000000, 0);
  std::vector<std::string> lines = bundleLines(frames.size(), 20s);
  size_t good = 0;
  for (const auto& l : lines) {
    BundleLine b = parse(l);
    if (b.sequence >= 1 && b.sequence <= frames.size() && b.hash == hashText(frames[b.sequence - 1])) ++good;
  }
  EXPECT_GE(good * 1000, frames.size() * 995) << good << " of " << frames.size() << " decoded";
  waitForDrain();
  // With no bundle completing, the peer's periodic sweep still frees every
  // decoder 5 s after its last symbol.
  std::this_thread::sleep_for(6500ms);
  std::vector<std::string> stats = peer_->linesWith("stats ");
  ASSERT_FALSE(stats.empty());
  unsigned decoders = 99999;
  std::sscanf(stats.back().c_str(), "stats %u", &decoders);
  EXPECT_EQ(decoders, 0u) << stats.back();
}

TEST_F(EndpointLinkTest, BundlesDelayedOnTheWayStillArrive) {
  const auto& all = h264Frames();
  ASSERT_GE(all.size(), 100u);
  std::vector<std::vector<uint8_t>> frames(all.begin(), all.begin() + 100);
  startPeer({"--delay-ms", "40"});
  startNode();
  waitForHandshake();
  sendFrames(frames, 33333333, 0);
  std::vector<std::string> lines = bundleLines(frames.size(), 20s);
  ASSERT_EQ(lines.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(parse(lines[i]).hash, hashText(frames[i]));
}

TEST_F(EndpointLinkTest, AFourHundredPacketFrameArrivesWholeWithinItsSymbolBudget) {
  startPeer({"--trace-symbols"});
  startNode();
  waitForHandshake();
  // 200 source symbols of 1024 bytes, made into 400 at factor 2; each frame
  // is sent once the one before it has arrived. How the packets are spread
  // over the transmit window is checked on the send loop itself
  // (zarp_transmission_device_test): the peer's read times move with the
  // load on either side (a stalled peer reads a burst that was paced, a
  // stalled sender stretches it), so they cannot judge the pacing here.
  std::vector<uint8_t> frame(200 * 1024 - 64);
  std::mt19937 random(5);
  for (auto& b : frame) b = uint8_t(random());
  const uint64_t tw = 100000000;
  const int kFrames = 3;
  for (int i = 0; i < kFrames; ++i) {
    node_->sendVideo(frame, uint32_t(i * 100), tw, 0);
    std::vector<std::string> lines = bundleLines(size_t(i + 1), 10s);
    ASSERT_EQ(lines.size(), size_t(i + 1));
    EXPECT_EQ(parse(lines[size_t(i)]).hash, hashText(frame));
  }
  std::this_thread::sleep_for(200ms);
  std::map<unsigned, size_t> symbols;
  for (const std::string& l : peer_->linesWith("symbol ")) {
    unsigned seq = 0, index = 0;
    unsigned long long ns = 0;
    if (std::sscanf(l.c_str(), "symbol %u %u %llu", &seq, &index, &ns) == 3) ++symbols[seq];
  }
  ASSERT_EQ(symbols.size(), size_t(kFrames));
  for (const auto& [seq, count] : symbols) {
    SCOPED_TRACE("frame " + std::to_string(seq));
    // The source count is the least a whole frame needs; the 400 made are
    // the most the sender may spend on it.
    EXPECT_GE(count, 200u);
    EXPECT_LE(count, 400u);
  }
}

// A manual run: ZARP_SOAK_SECONDS=600 sends 30 frames a second through 10 %
// loss and prints the peer's decoder table and both processes' memory.
TEST_F(EndpointLinkTest, LossSoakKeepsMemoryAndDecodersFlat) {
  const char* seconds = std::getenv("ZARP_SOAK_SECONDS");
  if (!seconds) GTEST_SKIP() << "a manual run: set ZARP_SOAK_SECONDS";
  const auto& frames = h264Frames();
  ASSERT_FALSE(frames.empty());
  startPeer({"--drop-percent", "10"});
  startNode();
  waitForHandshake();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
  auto nextReport = std::chrono::steady_clock::now();
  uint32_t timestamp = 0;
  size_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    node_->sendVideo(frames[sent % frames.size()], timestamp, 33333333, 0);
    ++sent;
    timestamp += 33;
    if (std::chrono::steady_clock::now() >= nextReport) {
      nextReport += 30s;
      std::ifstream statm("/proc/self/statm");
      uint64_t size = 0, resident = 0;
      statm >> size >> resident;
      auto stats = peer_->linesWith("stats ");
      std::printf("soak: sent %zu, decoded %zu, sender resident %llu KiB, peer %s\n", sent,
                  peer_->linesWith("bundle ").size(), (unsigned long long)(resident * 4),
                  stats.empty() ? "-" : stats.back().c_str());
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(33ms);
  }
  auto stats = peer_->linesWith("stats ");
  ASSERT_FALSE(stats.empty());
  unsigned decoders = 0;
  std::sscanf(stats.back().c_str(), "stats %u", &decoders);
  EXPECT_LT(decoders, 400u) << "5 s of bundles at most";
}

// A direct receiver gives a silent peer one time-out more than a client of
// a server.
struct SilenceRow {
  const char* label;
  bool directReceive;
  uint64_t timeoutMs;
};

TEST_F(EndpointLinkTest, HeartbeatsWhileIdleAndASilentPeerIsDeclaredGone) {
  const SilenceRow rows[] = {{"client of a server", false, 3000}, {"direct receiver", true, 6000}};
  for (const SilenceRow& row : rows) {
    SCOPED_TRACE(row.label);
    startPeer({});
    SendRecord& sent = recordSends();
    debugZarpLocalRx.store(row.directReceive);
    startNode([&](ZarpNode& n) { sent.watch(n); });
    waitForHandshake();
    std::this_thread::sleep_for(4500ms);
    const std::vector<uint64_t> idle = sent.heartbeats();
    ASSERT_GE(idle.size(), 5u);
    std::vector<uint64_t> gaps;
    for (size_t i = 2; i < idle.size(); ++i) gaps.push_back(idle[i] - idle[i - 1]);
    // A heartbeat sent late on a busy machine shortens the gap after it, so
    // the period is judged by the median gap; every gap stays near it. The
    // interval is checked on ticks 35 ms apart, which a busy machine puts
    // off (738 ms seen beside busy loops); a period counted from a wrong
    // moment would be a tick or more off on every heartbeat.
    std::vector<uint64_t> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const uint64_t median = sorted[sorted.size() / 2];
    EXPECT_GE(median, 700u);
    EXPECT_LE(median, 770u);
    // No heartbeat skipped: a late one stays well short of two periods. The
    // gap after a late one is as much shorter, so a gap has no lower bound
    // of its own beyond the median's.
    for (uint64_t g : gaps) EXPECT_LE(g, 1200u);

    // The peer falls silent when it handles the signal, which a busy machine
    // delays: the time-out is judged from the last datagram heard, whenever
    // that was, and the wait for it is bounded only against a hang.
    const int64_t heldBefore = node_->endpoint()->watchdogHeldMs();
    peer_->signal(SIGUSR1);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!sent.lastDownAt() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const uint64_t disconnectedAt = sent.lastDownAt();
    ASSERT_NE(disconnectedAt, 0u);
    uint64_t lastHeard = node_->lastReceiveMonotonicMs();
    uint64_t gone = disconnectedAt - lastHeard;
    // Only the silence may end it; should a time sync have done so, the
    // syncs' requests (ms before the drop) and counts tell.
    const auto syncs = [&] {
      std::string text = "failed syncs " + std::to_string(node_->control()->failedSyncs()) + ", completed " +
                         std::to_string(node_->control()->completedSyncs()) + ", requests at";
      for (uint64_t t : sent.requests()) text += " " + std::to_string(int64_t(t) - int64_t(disconnectedAt));
      return text;
    };
    EXPECT_GE(gone, row.timeoutMs) << syncs();
    // 50 ms over on an idle machine, more for scheduling under load (176 ms
    // seen on a loaded one); a time-out counted from anything later than the
    // last datagram heard would add a heartbeat period's 700 ms. A watchdog
    // held up meanwhile (a stall of this process) does not count the hold as
    // the peer's silence, and comes as much later.
    const int64_t held = node_->endpoint()->watchdogHeldMs() - heldBefore;
    EXPECT_LE(gone, row.timeoutMs + 500 + uint64_t(held)) << syncs() << "; watchdog held " << held << " ms";
    std::this_thread::sleep_for(1200ms);
    const std::vector<uint64_t> attempts = sent.requests();
    auto next = std::find_if(attempts.begin(), attempts.end(), [&](uint64_t t) { return t >= disconnectedAt; });
    ASSERT_NE(next, attempts.end()) << "no new attempt";
    EXPECT_LE(*next - disconnectedAt, 1000u);
    node_.reset();
    peer_.reset();
    debugZarpLocalRx.store(false);
  }
}

// The peer keeps sending heartbeats but answers no time sync: the sync
// fails, and the link, still receiving, stays up; the sync is tried again
// after the back-off's first step and succeeds once the peer answers.
TEST_F(EndpointLinkTest, ASyncThatFailsOnAReceivingLinkLeavesItUpAndIsTriedAgain) {
  startPeer({});
  LogCapture log;
  SendRecord& sent = recordSends();
  startNode([&](ZarpNode& n) { sent.watch(n); });
  waitForHandshake();
  const auto requestCount = [&] { return sent.requests().size(); };
  // The client syncs once more as it connects; this case's sync follows
  // the end of a sync that completed (one that failed on a busy machine is
  // tried again meanwhile). Every bound here only ends a hang.
  const auto waitFor = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(waitFor([&] {
    return requestCount() >= 2 * 15 && node_->control()->pendingSynchronisers() == 0 &&
           node_->control()->completedSyncs() > 0;
  }));

  peer_->signal(SIGUSR2);
  ASSERT_FALSE(peer_->waitFor("syncs unanswered", 60s).empty());
  const uint32_t failedBefore = node_->control()->failedSyncs();
  const size_t unansweredFrom = requestCount();
  const uint64_t syncStarted = ZARPClockSource::monotonicMs();
  node_->endpoint()->performTimeSync();
  // The failure is counted before the link hears of it: wait for either
  // outcome.
  const auto keptUp = [&] {
    return log.has(6, "ConnectionWatchDog::newConnectionAttemptComplete",
                   "time sync failed on a link that is receiving (1 in a row): the link stays up, the sync is tried "
                   "again in 1000 ms");
  };
  ASSERT_TRUE(waitFor([&] { return node_->control()->failedSyncs() > failedBefore && (keptUp() || sent.downs()); }))
      << "failed syncs " << node_->control()->failedSyncs() << " (" << failedBefore << " before), downs "
      << sent.downs() << ", a failure kept up logged: " << log.mentions("time sync failed on a link that is receiving");
  EXPECT_EQ(sent.downs(), 0) << "the failed sync took the link down";
  EXPECT_TRUE(keptUp());
  EXPECT_TRUE(node_->connected());
  // The peer answers again; should it come after the retry on a busy
  // machine, that one fails too and the next waits twice as long.
  peer_->signal(SIGUSR2);
  ASSERT_FALSE(peer_->waitFor("syncs answered", 60s).empty());

  // A retry, after the failed sync's 15 requests, completes.
  ASSERT_TRUE(waitFor([&] {
    return requestCount() >= unansweredFrom + 2 * 15 && node_->control()->pendingSynchronisers() == 0 &&
           node_->control()->completedSyncs() > 0;
  }));
  // The failed sync ends 6 s after it started, the retry waits 1 s more.
  EXPECT_GE(sent.requests()[unansweredFrom + 15] - syncStarted, 7000u);
  EXPECT_EQ(sent.downs(), 0);
  // The peer heard this end all along (a blip of its own as the link came
  // up is not this case's).
  const std::vector<std::string> peerLines = peer_->lines();
  auto from = std::find(peerLines.begin(), peerLines.end(), "syncs unanswered");
  EXPECT_EQ(std::find(from, peerLines.end(), "disconnected"), peerLines.end())
      << "the peer lost the link\n"
      << linkStory(sent.heartbeats(), sent.requests(), peerLines);
  node_.reset();  // its threads log: they end before the capture does
}

TEST_F(EndpointLinkTest, ProtocolTimesAgreeAfterASyncWithAPeerFiveSecondsAhead) {
  startPeer({"--clock-offset-ms", "5000"});
  int64_t before = ZARPClockSource::offsetMs();
  startNode();
  waitForHandshake();
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> times = peer_->linesWith("time ");
  ASSERT_FALSE(times.empty());
  unsigned long long peerNs = 0, rawNs = 0;
  ASSERT_EQ(std::sscanf(times.back().c_str(), "time %llu %llu", &peerNs, &rawNs), 2);
  int64_t ours = int64_t(ZARPClockSource::toZarpTimeNs(rawNs));
  EXPECT_LE(std::llabs(ours - int64_t(peerNs)), 2000000) << "ours " << ours << ", peer " << peerNs;
  EXPECT_NE(ZARPClockSource::offsetMs(), before);
}

TEST_F(EndpointLinkTest, ASilentServerFailsTheSyncAndLeavesTheOffset) {
  startPeer({"--silent"});
  LogCapture log;
  int64_t before = ZARPClockSource::offsetMs();
  startNode();
  // The failure is counted before the run's end logs it: wait for both. The
  // bound only ends a hang.
  const auto failedAndLogged = [&] {
    return node_->control()->failedSyncs() > 0 &&
           log.has(2, "ClientTransmissionControl::timeSyncEnd", "time sync failed! Try again.");
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!failedAndLogged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(node_->control()->failedSyncs(), 1u);
  EXPECT_TRUE(log.has(2, "ClientTransmissionControl::timeSyncEnd", "time sync failed! Try again."));
  EXPECT_FALSE(node_->connected());
  EXPECT_EQ(ZARPClockSource::offsetMs(), before);
  node_.reset();  // its threads log: they end before the capture does
}

}  // namespace
}  // namespace zarp
