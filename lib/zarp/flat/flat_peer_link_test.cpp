// Two zarp-flat-peer programs, each in a network namespace of its own, carry
// an H.264 stream end to end over a direct connection made only with the
// flat entry points; ffprobe reads back what the receiver wrote. Needs root
// (namespaces), ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "zarp/transport/testing/net_namespaces.h"
#include "zarp/transport/testing/peer_process.h"
#include "zarp/transport/testing/test_files.h"

using namespace std::chrono_literals;

namespace {

std::string flatPeerPath() {
  const char* dir = std::getenv("VELTRA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/platform/zarp_flat_peer/zarp-flat-peer";
}

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

constexpr int kFrames = 250;

}  // namespace

TEST(FlatPeerLink, AStreamCrossesEndToEndAndReadsBackWithFfprobe) {
  zarp::NetNamespacePair ns;
  if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
  const std::string source = zarp::scratchDir() + "/flat-source.h264";
  const std::string output = zarp::scratchDir() + "/flat-received.h264";
  ASSERT_EQ(
      std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -frames:v " + std::to_string(kFrames) +
                   " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -f h264 " + source + " >/dev/null 2>&1")
                      .c_str()),
      0);

  zarp::PeerProcess receiver(ns.b, {flatPeerPath(), "--interface", ns.linkB, "--peer", ns.addressA, "--receive",
                                    "--device-type", "24", "--output", output});
  ASSERT_FALSE(receiver.waitFor("ready", 60s).empty());
  zarp::PeerProcess sender(ns.a, {flatPeerPath(), "--interface", ns.linkA, "--peer", ns.addressB, "--send", source,
                                  "--fps", "25", "--device-type", "12"});
  ASSERT_FALSE(sender.waitFor("connected", 60s).empty()) << "the direct connection did not come up";
  ASSERT_FALSE(sender.waitFor("sent ", 60s).empty());
  // The receiver delivers at its latency behind the sender.
  std::this_thread::sleep_for(2s);
  receiver.writeLine("quit");
  sender.writeLine("quit");
  ASSERT_FALSE(receiver.waitFor("released", 60s).empty());
  ASSERT_FALSE(sender.waitFor("released", 60s).empty());

  // Each delivered bundle names its channel, counter, timestamp and delivery
  // time; its video stream its type and size.
  auto bundles = receiver.linesWith("bundle ");
  auto streams = receiver.linesWith("stream 1 ");
  EXPECT_GE(bundles.size(), size_t(kFrames * 99 / 100));
  EXPECT_GE(streams.size(), size_t(kFrames * 99 / 100));
  ASSERT_FALSE(bundles.empty());
  unsigned channel = 9, counter = 0;
  unsigned long timestamp = 0, at = 0;
  ASSERT_EQ(std::sscanf(bundles[0].c_str(), "bundle %u %u %lu %lu", &channel, &counter, &timestamp, &at), 4);
  EXPECT_EQ(channel, 0u);
  EXPECT_GE(at, timestamp);

  const std::string probe = shell(
      "ffprobe -v error -count_frames -select_streams v -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
      output);
  char codec[32] = {};
  int width = 0, height = 0, frames = 0;
  ASSERT_EQ(std::sscanf(probe.c_str(), "%31[^,],%d,%d,%d", codec, &width, &height, &frames), 4) << probe;
  EXPECT_STREQ(codec, "h264");
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  // A bundle the receiver gave up on (later than its latency on a busy
  // machine) takes the rest of its group of pictures with it: every group
  // whose bundles all came decodes whole.
  constexpr int kGop = 25;
  const int lost = std::max(0, kFrames - static_cast<int>(bundles.size()));
  EXPECT_GE(frames, kFrames - lost * kGop);
  std::printf("received %zu bundles, ffprobe %d of %d frames\n", bundles.size(), frames, kFrames);
}
