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

// One bundle of random payload, serialised and encoded into code-symbol
// packets as the endpoint sends it.
struct EncodedBundle {
  std::vector<uint8_t> data, buffer;
  uint16_t sequence = 0;
  SeagullEncoder encoder;
  std::vector<uint8_t*> packets;
  uint32_t packetLength = 0;
  uint32_t k = 0;

  EncodedBundle(uint32_t dataLength, std::mt19937_64& rng) : data(dataLength), sequence(uint16_t(rng())) {
    for (auto& b : data) b = uint8_t(rng());
    Stream stream(StreamID(1, t_video), 0, data.data(), int32_t(dataLength),
                  static_cast<const InternalStreamMetadata*>(nullptr));
    StreamBundle bundle(videoChannel, sequence, 1234, StreamBundle::kKind, {&stream});
    buffer = bundle.serialise();
    if (buffer.empty()) return;
    SeagullCodeSymbolPacket frame(buffer.data(), int32_t(buffer.size()), BasicPacketHeader(3, videoChannel, 77),
                                  SeagullCodeSymbolHeader(sequence));
    float factor = 0;
    packets = encoder.encode(&frame, packetLength, factor);
    if (!packets.empty()) k = uint32_t(packets[0][8]) << 8 | packets[0][9];
  }
  ~EncodedBundle() { encoder.release(); }
  EncodedBundle(const EncodedBundle&) = delete;
  EncodedBundle& operator=(const EncodedBundle&) = delete;

  // Feeds the packets that arrive, in their order, through the packet
  // factory to a fresh decoder: whether the bundle came back, and bit-exact.
  Outcome decode(const std::vector<uint8_t*>& arriving) const {
    Outcome out;
    out.k = k;
    SeagullDecoder decoder(nullptr, 0);
    UDPDeviceID device(0);
    sockaddr_in peer{};
    PacketFactory factory;
    int32_t status = 0;
    uint8_t* block = nullptr;
    uint32_t blockLength = 0;
    for (uint8_t* p : arriving) {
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
                  received.streams().size() == 1 && received.streams()[0]->dataLength == int32_t(data.size()) &&
                  std::equal(data.begin(), data.end(), received.streams()[0]->data);
      received.releaseStreams();
    }
    decoder.releaseAll();
    return out;
  }
};

// One bundle of dataLength payload bytes, with lossRate of its packets lost.
Outcome roundTrip(uint32_t dataLength, double lossRate, std::mt19937_64& rng) {
  EncodedBundle encoded(dataLength, rng);
  if (encoded.packets.empty()) return {};
  std::vector<uint8_t*> packets = encoded.packets;
  std::shuffle(packets.begin(), packets.end(), rng);
  packets.resize(packets.size() - size_t(double(packets.size()) * lossRate));
  return encoded.decode(packets);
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

// A link that loses one datagram in ten at random, each on its own draw, the
// rest arriving in the order sent: every block whose seed the table chooses
// comes back whole in at least 99 frames of 100 (seeds picked only for
// decoding from their first symbols with nothing lost let one frame in five
// of some sizes go). The protocol's own rows (k 1-3, 11-13, 21-23) are
// outside the table's choice; their share is printed, not held to it.
TEST(FecRoundTripUnderLoss, TableSeededBlocksComeBackWholeAtTenPercentRandomLoss) {
  std::vector<uint32_t> ks;
  for (uint32_t k = 1; k <= 160; ++k) ks.push_back(k);
  for (uint32_t k : {200u, 300u, 500u, 1000u, 1999u}) ks.push_back(k);
  const std::vector<uint32_t> protocolRows = {1, 2, 3, 11, 12, 13, 21, 22, 23};
  std::mt19937_64 rng(0x10551055ULL);
  std::bernoulli_distribution lost(0.10);
  std::string protocolReport = "the protocol's rows, share lost at 10 % loss:";
  for (uint32_t k : ks) {
    EncodedBundle encoded(dataLengthForK(k, k % 16, rng), rng);
    ASSERT_EQ(encoded.k, k);
    const uint32_t frames = (k <= 160 ? 500 : 100) / kRandomShareDivisor;
    uint32_t whole = 0;
    for (uint32_t f = 0; f < frames; ++f) {
      std::vector<uint8_t*> arriving;
      for (uint8_t* p : encoded.packets)
        if (!lost(rng)) arriving.push_back(p);
      Outcome o = encoded.decode(arriving);
      EXPECT_TRUE(!o.completed || o.exact) << "k " << k;
      whole += o.completed;
    }
    if (std::find(protocolRows.begin(), protocolRows.end(), k) != protocolRows.end()) {
      char item[48];
      std::snprintf(item, sizeof item, " k %u %.1f %%", k, 100.0 * (frames - whole) / frames);
      protocolReport += item;
      continue;
    }
    EXPECT_GE(whole * 100, frames * 99) << "k " << k << ": " << whole << " of " << frames << " frames whole";
  }
  std::printf("%s\n", protocolReport.c_str());
}

}  // namespace
}  // namespace zarp
