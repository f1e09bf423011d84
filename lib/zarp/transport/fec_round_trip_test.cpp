// Bundles through the whole fountain-code road: serialised, encoded into
// code-symbol packets, a share of the packets dropped and the rest shuffled,
// then built back by the packet factory, decoded and parsed. Wherever
// decoding completes, the bundle must come back bit-exact; completion is
// reported per band of k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "zarp/transport/packet_factory.h"
#include "zarp/transport/seagull_codec.h"
#include "zarp/transport/stream_bundle.h"

namespace zarp {
namespace {

struct Outcome {
  uint32_t k = 0;
  bool completed = false;
  bool exact = false;
};

// One bundle of dataLength payload bytes, with lossRate of its packets lost.
Outcome roundTrip(uint32_t dataLength, double lossRate, std::mt19937_64& rng) {
  std::vector<uint8_t> data(dataLength);
  for (auto& b : data) b = uint8_t(rng());
  uint16_t sequence = uint16_t(rng());
  Stream stream(StreamID(1, t_video), 0, data.data(), int32_t(dataLength),
                static_cast<const InternalStreamMetadata*>(nullptr));
  StreamBundle bundle(videoChannel, sequence, 1234, StreamBundle::kKind, {&stream});
  std::vector<uint8_t> buffer = bundle.serialise();
  Outcome out;
  if (buffer.empty()) return out;

  SeagullCodeSymbolPacket frame(buffer.data(), int32_t(buffer.size()), BasicPacketHeader(3, videoChannel, 77),
                                SeagullCodeSymbolHeader(sequence));
  SeagullEncoder encoder;
  uint32_t packetLength = 0;
  float factor = 0;
  std::vector<uint8_t*> packets = encoder.encode(&frame, packetLength, factor);
  if (packets.empty()) return out;
  out.k = uint32_t(packets[0][8]) << 8 | packets[0][9];

  std::shuffle(packets.begin(), packets.end(), rng);
  packets.resize(packets.size() - size_t(double(packets.size()) * lossRate));

  SeagullDecoder decoder(nullptr, 0);
  UDPDeviceID device(0);
  sockaddr_in peer{};
  PacketFactory factory;
  int32_t status = 0;
  uint8_t* block = nullptr;
  uint32_t blockLength = 0;
  for (uint8_t* p : packets) {
    auto packet = factory.packet(p, int(packetLength), true);
    auto* symbol = dynamic_cast<SeagullCodeSymbolPacket*>(packet.get());
    if (!symbol) continue;
    packet.release();
    decoder.receivePacket(std::unique_ptr<SeagullCodeSymbolPacket>(symbol),
                          std::make_unique<UDPChannelDescriptor>(&device, peer), status, block, blockLength);
  }
  if (status == 1) {
    out.completed = true;
    StreamBundle received(block, blockLength, videoChannel, sequence, StreamBundle::kKind, 0);
    out.exact = blockLength == buffer.size() && std::equal(buffer.begin(), buffer.end(), block) &&
                received.streams().size() == 1 && received.streams()[0]->dataLength == int32_t(dataLength) &&
                std::equal(data.begin(), data.end(), received.streams()[0]->data);
    received.releaseStreams();
  }
  decoder.releaseAll();
  encoder.release();
  return out;
}

struct Band {
  const char* name;
  uint32_t low, high;
  uint32_t runs = 0, completed = 0;
};

// Bundle header for one stream without metadata: 8 + 7 bytes.
constexpr uint32_t kOneStreamHeader = 15;

uint32_t dataLengthForK(uint32_t k, uint32_t lastModulo16, std::mt19937_64& rng) {
  if (k == 1) return 1 + uint32_t(rng() % 1000);
  // A bundle of k whole 1024-byte symbols whose last symbol holds a length
  // with the given remainder modulo 16.
  uint32_t last = 16 * uint32_t(rng() % 64) + lastModulo16;
  if (last == 0) last = 1024;
  uint32_t total = (k - 1) * 1024 + last;
  return total - kOneStreamHeader;
}

// ThreadSanitizer slows the codec's vector loops about twentyfold and can
// find nothing here (the codec starts no thread), so its build runs a fifth
// of the random bundles; the other builds run them all, and every build runs
// the edges and the table seeds.
#ifdef __SANITIZE_THREAD__
constexpr uint32_t kRandomShareDivisor = 5;
#else
constexpr uint32_t kRandomShareDivisor = 1;
#endif

class FecRoundTrip : public ::testing::TestWithParam<double> {};

TEST_P(FecRoundTrip, DecodedBundlesAreBitExactAndCompletionIsReportedPerBand) {
  const double loss = GetParam();
  std::vector<Band> bands = {{"1-10", 1, 10},   {"11-20", 11, 20},       {"21-30", 21, 30},
                             {"31-99", 31, 99}, {"100-1999", 100, 1999}, {"2000+", 2000, 16384}};
  // How many of the 1,000 random bundles fall in each band: many small ones,
  // a few of the large ones that cost the most time.
  const uint32_t share[] = {250, 200, 200, 200, 140, 10};
  std::mt19937_64 rng(0x5eedULL + uint64_t(loss * 100));
  uint32_t inexact = 0;
  auto run = [&](uint32_t dataLength) {
    Outcome o = roundTrip(dataLength, loss, rng);
    ASSERT_NE(o.k, 0u) << "no packets for " << dataLength << " bytes";
    for (Band& b : bands) {
      if (o.k < b.low || o.k > b.high) continue;
      ++b.runs;
      b.completed += o.completed;
    }
    if (o.completed && !o.exact) {
      ++inexact;
      ADD_FAILURE() << "decoded bundle differs: data length " << dataLength << ", k " << o.k;
    }
  };
  uint32_t made = 0;
  for (size_t band = 0; band < bands.size(); ++band) {
    for (uint32_t i = 0; i < share[band] / kRandomShareDivisor; ++i, ++made) {
      uint32_t k = bands[band].low + uint32_t(rng() % (bands[band].high - bands[band].low + 1));
      run(dataLengthForK(k, made % 16, rng));
    }
  }
  // The edges: the smallest bundle, symbol-size steps and the largest.
  for (uint32_t total : {16u, 128u, 129u, 1023u, 1024u, 1025u, 2048u, 2049u, 20480u, 20481u, 16777215u})
    run(total - kOneStreamHeader);

  std::string report = "loss " + std::to_string(int(loss * 100)) + "%:";
  for (const Band& b : bands) {
    char line[96];
    std::snprintf(line, sizeof line, " k %s %u/%u (%.1f%%)", b.name, b.completed, b.runs,
                  b.runs ? 100.0 * b.completed / b.runs : 0.0);
    report += line;
  }
  std::printf("%s\n", report.c_str());
  RecordProperty("completion", report);
  EXPECT_EQ(inexact, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loss, FecRoundTrip, ::testing::Values(0.0, 0.10, 0.20),
                         [](const auto& info) { return "Percent" + std::to_string(int(info.param * 100)); });

// With nothing lost, every block whose seed comes from the table decodes:
// each table seed was chosen for that.
TEST(FecRoundTripNoLoss, EveryTableSeededBlockDecodes) {
  std::mt19937_64 rng(99);
  for (uint32_t k = 1; k <= 1999; k += (k < 100 ? 1 : 37)) {
    Outcome o = roundTrip(dataLengthForK(k, k % 16, rng), 0.0, rng);
    EXPECT_TRUE(o.completed && o.exact) << "k " << k;
  }
}

}  // namespace
}  // namespace zarp
