// The LT encoder's packets and plans, the decoder's intake rules and the
// per-bundle bookkeeping around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "zarp/transport/lt_decoder.h"
#include "zarp/transport/lt_encoder.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/seagull_codec.h"
#include "zarp/transport/testing/log_capture.h"
#include "zarp/transport/wire_bytes.h"

namespace zarp {
namespace {

// The last two bytes are zero here, and the encoder puts each packet's index in their place.
const uint8_t kHeader[8] = {0x30, 0, 0, 1, 0, 9, 0, 0};

// The encoder is gone when this returns, so the tests read packets that have to outlive it.
SeagullEncodeResult encodeBytes(const std::vector<uint8_t>& block) {
  seagull_encoder_api api;
  return api.encode(block.data(), uint32_t(block.size()), kHeader, 8);
}

// A packet is the 8 header bytes, k at byte 8, the symbol's seed at byte 10 and the symbol from
// byte 12. One byte of input makes k 1 with a 128-byte symbol, so a packet has 140 bytes, and
// factor 10 gives 10 packets.
TEST(LtEncoder, OneByteBlockGivesTenCopiesOfTheByte) {
  auto r = encodeBytes({0xAB});
  ASSERT_EQ(r.packets.size(), 10u);
  EXPECT_EQ(r.packetLength, 140u);
  EXPECT_EQ(r.factor, 10.0f);
  for (size_t i = 0; i < r.packets.size(); ++i) {
    const uint8_t* p = r.packets[i];
    EXPECT_EQ(readBe16(p + 6), i);
    EXPECT_EQ(readBe16(p + 8), 1);
    EXPECT_EQ(p[12], 0xAB);
    // The rest of a source symbol that the block does not fill is zero.
    std::vector<uint8_t> rest(p + 13, p + 140);
    EXPECT_EQ(rest, std::vector<uint8_t>(127, 0));
  }
}

TEST(LtEncoder, CountsAndSymbolSizesFollowTheLadder) {
  struct Row {
    uint32_t length, count, packetLength;
  };
  // A packet's length is 12 bytes plus the symbol size. 20480 bytes make 20 symbols of 1024, sent
  // at factor 3 as 60 packets; one byte more makes 21 symbols, and the factor drops to 2, giving
  // 42. Likewise 128 bytes fit the 128-byte symbol and 129 need the 256-byte one.
  for (const Row& r : std::vector<Row>{{1024, 10, 1036},
                                       {1025, 10, 1036},
                                       {20480, 60, 1036},
                                       {20481, 42, 1036},
                                       {128, 10, 140},
                                       {129, 10, 268},
                                       {1023, 10, 1036}}) {
    auto res = encodeBytes(std::vector<uint8_t>(r.length, 3));
    EXPECT_EQ(res.packets.size(), r.count) << r.length;
    EXPECT_EQ(res.packetLength, r.packetLength) << r.length;
  }
  // The same block encodes to the same packets.
  std::vector<uint8_t> block(5000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
  auto a = encodeBytes(block), b = encodeBytes(block);
  ASSERT_EQ(a.packets.size(), b.packets.size());
  // The comparison includes the seeds in the packets, so the choice of symbols must be repeatable
  // and not only their contents.
  for (size_t i = 0; i < a.packets.size(); ++i) EXPECT_EQ(std::memcmp(a.packets[i], b.packets[i], a.packetLength), 0);
}

TEST(LtEncoder, EmptyBlockGivesNothing) {
  testing::internal::CaptureStdout();
  auto r = encodeBytes({});
  // The text goes straight to standard output, without the logger's prefix and without a newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "zarp.throw.error.consistent_uniform_int_distribution");
  EXPECT_TRUE(r.packets.empty());
}

TEST(FecPlan, LocalTransmitFactorsAndSeeds) {
  struct Row {
    uint32_t k;
    double fec;
    float factor;
    bool defaultSeed;
    uint32_t count;
  };
  // In these rows the requested factor is multiplied by 20 for k 1 and by 3 for k 5, and is used
  // as it stands from k 11 up. A fractional count goes up: 11 symbols at 1.5 are 16.5 and give 17.
  // At factor 5 the seed table serves k 86, while k 87 falls back to the default seed.
  for (const Row& r : std::vector<Row>{{5, 1.0, 3.0f, false, 15},
                                       {50, 1.0, 1.0f, true, 50},
                                       {1, 1.0, 20.0f, true, 20},
                                       {900, 3.5, 3.5f, true, 3150},
                                       {87, 5.0, 5.0f, true, 435},
                                       {86, 5.0, 5.0f, false, 430},
                                       {11, 1.5, 1.5f, false, 17},
                                       {2000, 1.3, 1.3f, true, 2600}}) {
    FecPlan p = fecPlan(r.k, true, r.fec);
    EXPECT_EQ(p.factor, r.factor) << r.k;
    EXPECT_EQ(p.seed == kDefaultBlockSeed, r.defaultSeed) << r.k;
    EXPECT_EQ(codeSymbolCount(r.k, p.factor), r.count) << r.k;
  }
  // Without local transmit, or with a requested factor of 0, k 5 gets the ordinary factor 5.
  EXPECT_EQ(fecPlan(5, false, 1.0).factor, 5.0f);
  EXPECT_EQ(fecPlan(5, true, 0.0).factor, 5.0f);
  EXPECT_EQ(fecPlan(1, false, 0).seed, 0x41aa867du);
  EXPECT_EQ(fecPlan(2, false, 0).seed, 0x3bdd81f0u);
  EXPECT_EQ(fecPlan(11, false, 0).seed, 0x914bb169u);
  EXPECT_EQ(fecPlan(23, false, 0).seed, 0x4db70a0fu);
  // k 3 triples the request, so 3.5 becomes 10.5 and the plan falls back to the default seed.
  EXPECT_EQ(fecPlan(3, true, 3.5).seed, kDefaultBlockSeed) << "10.5 matches no table";
  // The expected value repeats the same double arithmetic before it narrows to float, so both
  // sides round alike.
  EXPECT_EQ(fecPlan(3, true, 3.5 / 3).factor, float(3.5 / 3 * 3));
}

// With nothing lost, a small block decodes from the code symbols that leave
// at the start of its send window: the source count and 5 % of the packets,
// or k where that is fewer.
TEST(SeedTable, KeepsTheGivenRowsAndItsSmallBlocksDecodeFromTheStartOfTheirWindow) {
  EXPECT_EQ(kSeedsFactor3_5.seeds[0], 0x8d33ce6eu);
  EXPECT_EQ(kSeedsFactor3_5.seeds[2], 0xf529c1bau);
  EXPECT_EQ(kSeedsFactor10.seeds[1], 0xf0c6ff83u);
  EXPECT_EQ(kSeedsFactor5.seeds[2], 0xf7a6b629u);
  EXPECT_EQ(kSeedsFactor3.seeds[11], 0x11a70934u);
  EXPECT_EQ(kSeedsFactor2.seeds[21], 0xf94a6653u);
  EXPECT_EQ(kSeedsFactor1_3.seeds[1], 0xe049d87du);
  EXPECT_EQ(kSeedsFactor3.size, 6000u);
  EXPECT_EQ(kSeedsFactor1_5And1_7.size, 2001u);
  const std::pair<const SeedSubTable*, float> tables[] = {
      {&kSeedsFactor2, 2.0f}, {&kSeedsFactor3, 3.0f}, {&kSeedsFactor1_3, 1.3f}, {&kSeedsFactor1_5And1_7, 1.5f}};
  for (const auto& [table, factor] : tables) {
    for (uint32_t k = 1; k <= 30; ++k) {
      std::vector<uint8_t> block(k * 1024);
      // The bytes depend on k as well as on position, so output left from another block size would
      // not match.
      for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 11 + k);
      // The plan is given outright, so each table is tried at its own factor whatever fecPlan
      // would pick. The seed for k sits at index k - 1.
      auto r = encodeBlock(block.data(), uint32_t(block.size()), kHeader, 8, FecPlan{factor, table->seeds[k - 1]});
      const uint32_t n = uint32_t(r.packets.size());
      // Never fewer than k: the source count of 1.3 rounds below k.
      const uint32_t early = std::max(k, uint32_t(float(n) / factor) + uint32_t(0.05 * n));
      seagull_decoder_api api;
      int done = 0;
      uint8_t* out = nullptr;
      uint32_t length = 0;
      for (uint32_t i = 0; i < early && !done; ++i)
        api.receive_packet(r.packets[i], r.packetLength, 8, 0, 1, done, out, length);
      ASSERT_EQ(done, 1) << "factor " << factor << ", k " << k;
      EXPECT_EQ(std::memcmp(out, block.data(), length), 0) << "k " << k;
    }
  }
}

// Builds a packet with a chosen symbol size, k and seed over filler bytes. Its content is
// meaningless, which is enough for tests of what the decoder accepts.
std::vector<uint8_t> packetOf(uint32_t symbolSize, uint16_t k, uint16_t seed) {
  std::vector<uint8_t> p(12 + symbolSize, 0x11);
  std::memcpy(p.data(), kHeader, 8);
  writeBe16(p.data() + 8, k);
  writeBe16(p.data() + 10, seed);
  return p;
}

// A refused packet must not start the decoder, since the first accepted one fixes the sizes for
// all that follow. The tests of started() after each refusal hold it to that.
TEST(LtDecoder, FirstPacketFixesSymbolSizeAndKAndBadOnesAreRefused) {
  LogCapture log;
  seagull_decoder_api api;
  int done = 0;
  uint8_t* block = nullptr;
  uint32_t length = 0;
  // A symbol of 300 bytes is not a size the decoder takes, though the packet is long enough for
  // its header.
  auto odd = packetOf(300, 2, 1);
  EXPECT_EQ(api.receive_packet(odd.data(), uint32_t(odd.size()), 8, 0, 9, done, block, length), 0);
  EXPECT_TRUE(log.has(1, "seagull_decoder_api::receive_packet", "has_received_packet"));
  EXPECT_FALSE(api.started());

  auto zeroK = packetOf(256, 0, 1);
  EXPECT_EQ(api.receive_packet(zeroK.data(), uint32_t(zeroK.size()), 8, 0, 9, done, block, length), 0);
  // The size is fine here and only k is out of range, so the refusal must come from k and name it
  // in the log.
  auto hugeK = packetOf(1024, 16385, 1);
  EXPECT_EQ(api.receive_packet(hugeK.data(), uint32_t(hugeK.size()), 8, 0, 9, done, block, length), 0);
  EXPECT_TRUE(log.mentions("invalid k: 16385"));
  EXPECT_FALSE(api.started());

  auto first = packetOf(256, 3, 1);
  EXPECT_EQ(api.receive_packet(first.data(), uint32_t(first.size()), 8, 0, 9, done, block, length), 1);
  EXPECT_TRUE(api.started());
  EXPECT_EQ(api.symbolSize(), 256u);
  EXPECT_EQ(api.k(), 3u);
  // The decoder now expects 12 + 256 = 268 bytes, and this packet has 12 + 512 = 524. The channel
  // and frame in the message are the fourth and fifth arguments of the call.
  auto other = packetOf(512, 3, 2);
  EXPECT_EQ(api.receive_packet(other.data(), uint32_t(other.size()), 8, 4, 9, done, block, length), 0);
  EXPECT_TRUE(log.has(1, "seagull_decoder_api::receive_packet",
                      "received invalid packet length! rcvdBytes:524, bytes, h_size:12 bytes, symbolSize:256, "
                      "expectedBytes:268, frameID: 9, channelID:4"));
  // Later packets' k is not looked at.
  auto laterK = packetOf(256, 0, 3);
  // A k of 0, refused in a first packet, passes here because the decoder already has its k of 3.
  EXPECT_EQ(api.receive_packet(laterK.data(), uint32_t(laterK.size()), 8, 0, 9, done, block, length), 1);
}

// The symbol stream makes its outputs from two running initial words and a
// per-seed table; the generator proper is the reference, past the first 227
// outputs and the first twist too, for seeds met before and fresh.
TEST(LtRandom, SymbolStreamIsTheFreshlySeededGenerator) {
  // 77 appears twice, so one stream is made for a seed not yet met in this loop and one for a seed
  // already met. 0 and 65535 are the ends of the 16-bit range.
  for (uint32_t seed : {0u, 1u, 77u, 5489u, 40000u, 65535u, 77u}) {
    SymbolStream stream{uint16_t(seed)};
    Mt19937 reference(seed);
    // The generator renews its 624-word state after every 624 outputs, so 1400 outputs run past
    // the second renewal at 1248.
    for (int i = 0; i < 1400; ++i) ASSERT_EQ(stream(), reference()) << "seed " << seed << " output " << i;
  }
}

// The uniform draw divides by a reciprocal: every range against plain
// division, at the edges of the rejection limit too.
TEST(LtRandom, UniformDrawMatchesPlainDivision) {
  // Values from the last, incomplete stretch of the 32-bit range are rejected, since they would
  // favour the low results. For l 7 the quotient is 613566756, so 4294967291 is still taken and
  // 4294967292 is not.
  auto reference = [](uint32_t l, uint32_t x, bool& taken) {
    taken = x / l < 0xffffffffu / l;
    return 1 + x % l;
  };
  Mt19937 g(9);
  for (uint32_t l : {1u, 2u, 3u, 7u, 42u, 1000u, 1024u, 1999u, 65535u, 0x7fffffffu, 0x80000000u, 0xfffffffeu}) {
    // The last two are the first rejected value and the last taken one; the others sit at the ends
    // of the range and where the remainder returns to 0.
    std::vector<uint32_t> xs = {
        0u, 1u, l - 1, l, 0xffffffffu, 0xfffffffeu, (0xffffffffu / l) * l, (0xffffffffu / l) * l - 1};
    for (int i = 0; i < 2000; ++i) xs.push_back(g());
    consistent_uniform_int_distribution d(1, l);
    for (uint32_t x : xs) {
      // A source that yields x, then a value every range takes.
      uint32_t values[2] = {x, 0};
      int at = 0;
      auto gen = [&] { return values[at++]; };
      bool taken;
      uint32_t expected = reference(l, x, taken);
      uint32_t got = d(gen);
      EXPECT_EQ(got, taken ? expected : 1u) << "l " << l << " x " << x;
      // Counting the draws shows a rejection even where the result would be 1 either way.
      EXPECT_EQ(at, taken ? 1 : 2) << "l " << l << " x " << x;
    }
  }
}

// The lists the process keeps per k are the draws themselves, whichever
// thread makes or reads them first; once the table for k is full it says
// so, and what it kept stays.
TEST(LtTables, KeptListsAreTheDrawsAcrossThreads) {
  for (uint32_t k : {1u, 42u, 1024u, 9000u}) {
    // This table object belongs to the test, so it starts without lists kept for other blocks.
    auto tables = std::make_shared<const LtTables>(k);
    std::vector<std::vector<uint32_t>> expected(65536);
    SourceBits chosen;
    chosen.resize(k + 1);
    // Draws every seed's list directly, without the table, as the reference. The threads only read
    // it.
    for (uint32_t seed = 0; seed < 65536; ++seed)
      drawSymbol(uint16_t(seed), tables->degrees, tables->range, chosen, expected[seed]);
    // Each thread writes only its own row here and its own counter below, so they need no lock
    // between them.
    std::vector<std::vector<char>> kept(4, std::vector<char>(65536, 0));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint32_t> order(65536);
        for (uint32_t i = 0; i < 65536; ++i) order[i] = i;
        // Each thread goes through the seeds in its own repeatable order, so for a given seed one
        // thread may make the list while another reads it.
        std::shuffle(order.begin(), order.end(), std::mt19937(t));
        for (uint32_t seed : order) {
          const uint16_t* list = tables->find(uint16_t(seed));
          // Null means that the table is full and did not keep this seed, which is no error.
          if (!list) continue;
          kept[t][seed] = 1;
          const auto& e = expected[seed];
          // A kept list holds its length first and the chosen indices after it.
          if (list[0] != e.size() || !std::equal(e.begin(), e.end(), list + 1)) ++mismatches[t];
        }
      });
    }
    // The rows and counters may be read only after all the threads have ended.
    for (auto& th : threads) th.join();
    size_t keptCount = 0;
    for (uint32_t seed = 0; seed < 65536; ++seed) {
      bool any = kept[0][seed] || kept[1][seed] || kept[2][seed] || kept[3][seed];
      keptCount += any;
      // Kept once, found ever after.
      if (any) {
        EXPECT_NE(tables->find(uint16_t(seed)), nullptr) << "k " << k << " seed " << seed;
      }
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "k " << k << " thread " << t;
    // Twice what a block sends at factor 2, never every seed for a small k.
    EXPECT_GE(keptCount, std::min<size_t>(65536, 4 * k)) << "k " << k;
    if (k < 1000) {
      EXPECT_LT(keptCount, 65536u) << "k " << k;
    }
  }
}

// With the process's table for k already full of other symbols, a block of
// that k still decodes, from lists the decoder draws itself.
TEST(LtDecoder, DecodesWhenTheProcessKeepsNoMoreListsForK) {
  // 37 symbols of 1024 bytes make k 37, the k whose shared table the test fills below.
  std::vector<uint8_t> block(37 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 1);
  auto r = encodeBytes(block);
  std::vector<uint16_t> used;
  // The seed is stored big-endian in bytes 10 and 11 of each packet.
  for (uint8_t* p : r.packets) used.push_back(uint16_t(p[10] << 8 | p[11]));
  auto tables = ltTables(37);
  size_t unknownKept = 0;
  // Asking for a list also makes the table keep it while there is room, so this loop fills the
  // table with symbols that the block does not use.
  for (uint32_t seed = 0; seed < 65536; ++seed) {
    if (std::find(used.begin(), used.end(), uint16_t(seed)) != used.end()) continue;
    unknownKept += tables->find(uint16_t(seed)) != nullptr;
  }
  ASSERT_GT(unknownKept, 0u);
  // Symbols of this block that an earlier block of k left in the table
  // are found there; the others are not.
  size_t drawnHere = 0;
  for (uint16_t seed : used) drawnHere += tables->find(seed) == nullptr;
  // Most of the block's symbols have to be absent from the table, or the decoding below would
  // prove nothing about lists the decoder draws itself.
  ASSERT_GT(drawnHere, used.size() / 2);
  seagull_decoder_api api;
  int done = 0;
  uint8_t* out = nullptr;
  uint32_t length = 0;
  for (uint8_t* p : r.packets) {
    if (done) break;
    ASSERT_EQ(api.receive_packet(p, r.packetLength, 8, 0, 9, done, out, length), 1);
  }
  ASSERT_EQ(done, 1);
  ASSERT_EQ(length, block.size());
  EXPECT_EQ(std::memcmp(out, block.data(), length), 0);
}

// Each packet goes in twice in a row. The copy is accepted with 1 like the first, and the block
// must still come out whole, so a repeated symbol may not be counted as new information.
TEST(LtDecoder, DuplicateSymbolsChangeNothing) {
  std::vector<uint8_t> block(3 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 13 + 5);
  auto r = encodeBytes(block);
  seagull_decoder_api api;
  int done = 0;
  uint8_t* out = nullptr;
  uint32_t length = 0;
  for (uint8_t* p : r.packets) {
    // Once the block is complete no further copy goes in, so the results checked below come from
    // the completing call.
    for (int copy = 0; copy < 2 && !done; ++copy)
      ASSERT_EQ(api.receive_packet(p, r.packetLength, 8, 0, 9, done, out, length), 1);
  }
  ASSERT_EQ(done, 1);
  ASSERT_EQ(length, block.size());
  EXPECT_EQ(std::memcmp(out, block.data(), length), 0);
}

TEST(SeagullDecoder, ReportsOnceCountsPerPeerAndReleases) {
  std::vector<uint8_t> block(2 * 1024, 0x42);
  auto r = encodeBytes(block);
  ASSERT_EQ(r.packets.size(), 10u);
  SeagullDecoder decoder(nullptr, 0);
  UDPDeviceID device(3);
  sockaddr_in a{}, b{};
  a.sin_addr.s_addr = htonl(0x0A000001), b.sin_addr.s_addr = htonl(0x0A000002);
  int completions = 0;
  // Highest index first, then the rest: the highest stays.
  std::vector<uint8_t*> order(r.packets.rbegin(), r.packets.rend());
  for (size_t i = 0; i < order.size(); ++i) {
    // Cleared for each packet, so a status of 1 can only come from this very call.
    int32_t status = 0;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    auto packet = std::make_unique<SeagullCodeSymbolPacket>(
        order[i], int32_t(r.packetLength), BasicPacketHeader(order[i]), SeagullCodeSymbolHeader(order[i]));
    // The packets alternate between the two addresses, five from each. The decoder takes ownership
    // of the packet and its channel descriptor.
    decoder.receivePacket(std::move(packet), std::make_unique<UDPChannelDescriptor>(&device, i % 2 ? a : b), status,
                          data, length);
    if (status == 1) {
      ++completions;
      ASSERT_EQ(length, block.size());
      EXPECT_EQ(std::memcmp(data, block.data(), length), 0);
    }
  }
  // The packets keep coming after the block is complete, and none of them may report it again.
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(decoder.decoded());
  // Packets that arrive after completion still count, here and in the per-peer sums, though they
  // are not kept.
  EXPECT_EQ(decoder.packetCount(), 10);
  EXPECT_EQ(decoder.highestSymbolIndex(), 9);
  ASSERT_EQ(decoder.peerCounts().size(), 2u);
  uint32_t sum = 0;
  for (const auto& [key, count] : decoder.peerCounts()) sum += count;
  EXPECT_EQ(sum, 10u);
  EXPECT_LT(decoder.keptPackets(), 10u) << "packets after completion are not kept";
  decoder.releaseAll();
  EXPECT_EQ(decoder.keptPackets(), 0u);
}

// The key holds the channel above the low 16 bits: channel 1 and frame 7 give 0x10000 + 7, or
// 0x10007.
TEST(SequenceDecoderID, ChannelAboveFrameNumber) {
  EXPECT_EQ(SequenceDecoderID(1, 7).key(), 0x10007u);
  EXPECT_NE(SequenceDecoderID(1, 7).key(), SequenceDecoderID(2, 7).key());
  EXPECT_NE(SequenceDecoderID(1, 7).key(), SequenceDecoderID(1, 8).key());
}

}  // namespace
}  // namespace zarp
