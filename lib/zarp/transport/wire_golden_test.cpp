// Every wire form and random draw, computed by the library, against the table
// that the independent python model prints (testing/wire_golden.txt; the
// model_matches_table test keeps that table equal to the model's output).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zarp/transport/control_packets.h"
#include "zarp/transport/flexi_integers.h"
#include "zarp/transport/lt_encoder.h"
#include "zarp/transport/lt_random.h"
#include "zarp/transport/packet_factory.h"
#include "zarp/transport/stream_bundle.h"
#include "zarp/transport/testing/sha256.h"

namespace zarp {
namespace {

// Pins the library's wire bytes and random draws to a text table. cases() maps each row name to a
// closure that computes the row as text; the test reads the table line by line, runs the closure
// of the same name and compares strings. The closures run after cases() has returned, so they hold
// their inputs by value. Bytes become lowercase hex, doubles exact hex floats and long outputs a
// SHA-256, so a single changed bit shows.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}
std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

// Python's float.hex() for finite normal values and zero.
std::string pyHex(double v) {
  // Zero has no implicit leading 1 and would print with exponent -1023 below, so it is spelled
  // out; signbit is needed because -0.0 == 0 holds.
  if (v == 0) return std::signbit(v) ? "-0x0.0p+0" : "0x0.0p+0";
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  // The exponent field is biased by 1023: 0.25 stores 1021 and prints as 0x1.0000000000000p-2. The
  // 52 fraction bits fill exactly 13 hex digits, hence the zero padding.
  int exponent = int((bits >> 52) & 0x7FF) - 1023;
  char text[64];
  std::snprintf(text, sizeof text, "%s0x1.%013llxp%+d", v < 0 ? "-" : "",
                (unsigned long long)(bits & ((1ull << 52) - 1)), exponent);
  return text;
}

template <typename T>
std::string list(const std::vector<T>& values) {
  std::string out;
  for (const T& v : values) {
    if (!out.empty()) out += ' ';
    if constexpr (std::is_floating_point_v<T>) {
      // Widening a float to double is exact, so float lists print without rounding.
      out += pyHex(double(v));
    } else {
      out += std::to_string(v);
    }
  }
  return out;
}

// Reproducible filler: each byte is i * mul + add modulo 256, so the defaults start 7, 38, 69,
// 100, 131. The table's rows depend on these numbers.
std::vector<uint8_t> pattern(size_t n, unsigned mul = 31, unsigned add = 7) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * mul + add);
  return out;
}

// The bundle is built and serialised within this call, from pointers to the caller's streams;
// those, and the data behind them, must live until it returns.
std::vector<uint8_t> bundleBytes(uint16_t frame, uint32_t ts, const std::vector<Stream*>& streams) {
  return StreamBundle(0, frame, ts, 3, streams).serialise();
}

std::map<std::string, std::function<std::string()>> cases() {
  std::map<std::string, std::function<std::string()>> c;
  auto header = [](uint8_t kind, uint8_t ch, uint32_t dev) {
    uint8_t b[4];
    BasicPacketHeader(kind, ch, dev).write(b);
    return hex(b, 4);
  };
  c["basic_header.kind2.ch14.dev1193046"] = [=] { return header(2, 14, 1193046); };
  // The low 24 bits equal 1193046 (0x123456) of the row above; 0x7A on top shows what becomes of
  // device bits beyond them.
  c["basic_header.kind3.ch9.dev_masked"] = [=] { return header(3, 9, 0x7A123456); };
  // 16909060 is 0x01020304: four different bytes, so a swapped byte order cannot go unnoticed.
  c["timing.request.dev5"] = [] { return hex(TimingPacket(5).serialise(16909060)); };
  c["timing.response.t2_10.t3_20"] = [] {
    // The response is built from the request as received.
    std::vector<uint8_t> wire = TimingPacket(5).serialise(16909060);
    auto request = PacketFactory().packet(wire.data(), int(wire.size()), false);
    auto* r = dynamic_cast<TimingPacket*>(request.get());
    // The cast gives null for another packet type or no packet at all; the text then fails the
    // comparison instead of crashing the whole run.
    return r ? hex(TimingPacket(*r, 10).serialise(20)) : std::string("not a timing packet");
  };
  c["stats.n0"] = [] { return hex(TransmissionStatsPacket(7, 14, 0, 0, 0, {}, {}, 3000, 250, 0, 0x20).serialise()); };
  c["stats.n2"] = [] {
    // The values include a negative number, a fraction and one above 65535, so the row also fixes
    // how such inputs are converted.
    return hex(TransmissionStatsPacket(0x123, 1, 300, 1, 2, {17, -2}, {3.9f, 70000.0f}, 0, 41, 1, 0x00).serialise());
  };
  c["stats.0x50"] = [] { return hex(TransmissionStatsPacket(9, 14, 0, 0, 0, {}, {}, 120, 350, 0, 0x50).serialise()); };
  c["heartbeat.dev0x102"] = [] { return hex(HeartBeatPacket(0x102).serialise()); };
  c["feedback.fields"] = [] {
    uint8_t d[37] = {};
    BasicPacketHeader(2, 14, 4).write(d);
    d[4] = 0x43;
    d[5] = 0xBE, d[6] = 0xEF, d[7] = 87;
    // Writes a float's bits low byte first, whatever the host's order: 1.5f is 0x3FC00000 and is
    // stored as 00 00 C0 3F.
    auto le = [&](int at, float f) {
      uint32_t b;
      std::memcpy(&b, &f, 4);
      for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(b >> (8 * i));
    };
    le(9, 99.5f);
    d[13] = 0x01, d[14] = 0xF4, d[15] = 0, d[16] = 12;
    // The five floats fill bytes 17 to 36, four each, up to the end of the 37-byte datagram; byte
    // 8 is left zero.
    le(17, 0.25f), le(21, 1.5f), le(25, 12.75f), le(29, 29.97f), le(33, 180.0f);
    auto p = PacketFactory().packet(d, 37, false);
    auto* f = dynamic_cast<FeedbackStatsPacket*>(p.get());
    if (!f) return std::string("not a feedback packet");
    return std::to_string(f->cq) + " " + pyHex(f->re) + " " + std::to_string(f->mx) + " " + std::to_string(f->mi) +
           " " + list(std::vector<double>{f->lr, f->su, f->bo, f->fr, f->la});
  };
  // Values on both sides of the 6-, 14- and 22-bit limits, where the encoding may change length,
  // and the largest 30-bit value.
  for (unsigned v : {0u, 63u, 64u, 16383u, 16384u, 4194303u, 4194304u, 1073741823u})
    c["flexi." + std::to_string(v)] = [v] { return hex(FlexiUInt30(v).encode()); };
  c["flexi.decode.4102"] = [] {
    const uint8_t b[] = {0x41, 0x02};
    FlexiUInt30 f;
    size_t pos = 0;
    f.decode(b, 2, pos);
    // decode advances pos, so printing it checks the number of bytes consumed as well as the
    // value.
    return std::to_string(f.value()) + " " + std::to_string(pos);
  };
  auto flagged = [](uint32_t v, bool flag) {
    uint8_t b[3];
    size_t pos = 0;
    Flagged3Bytes(v, flag).encode(b, pos);
    return hex(b, 3);
  };
  c["flagged3.offset15"] = [=] { return flagged(15, false); };
  c["flagged3.offset16.meta"] = [=] { return flagged(16, true); };
  c["meta.video.3_1_2_1"] = [] { return hex(StreamVideoFormatMetadata(3, 1, 2, 1).bytes()); };
  c["meta.audio.0x20_1"] = [] { return hex(StreamAudioFormatMetadata(0x20, 1).bytes()); };
  // The explicit length of 4 leaves out the literal's terminating zero.
  c["meta.generic.4"] = [] { return hex(StreamGenericMetadata(reinterpret_cast<const uint8_t*>("ABCD"), 4).bytes()); };
  c["meta.format_generic"] = [] {
    StreamFormatAndGenericMetadata m;
    StreamAudioFormatMetadata a(0x20, 1);
    StreamGenericMetadata g(reinterpret_cast<const uint8_t*>("AB"), 2);
    m.setParts(a, 2, g, 3);
    return hex(m.bytes());
  };
  c["bundle.one_stream"] = [] {
    auto data = pattern(5);
    // The typed null selects the constructor that takes internal metadata and passes none; the
    // next row sends the same frame, time and data with metadata.
    Stream s(StreamID(1, 1), 0, data.data(), 5, static_cast<const InternalStreamMetadata*>(nullptr));
    return hex(bundleBytes(0x0102, 0xA0B0C0D0, {&s}));
  };
  c["bundle.one_stream_meta2"] = [] {
    auto data = pattern(5);
    StreamAudioFormatMetadata a(0x10, 2);
    Stream s(StreamID(1, 1), 0, data.data(), 5, &a);
    return hex(bundleBytes(0x0102, 0xA0B0C0D0, {&s}));
  };
  c["bundle.empty"] = [] { return hex(bundleBytes(7, 1, {})); };
  c["bundle.two_streams"] = [] {
    auto d1 = pattern(300), d2 = pattern(40, 7, 1);
    StreamVideoFormatMetadata v(3, 1, 2, 1);
    StreamFormatAndGenericMetadata m;
    StreamAudioFormatMetadata a(0x20, 1);
    StreamGenericMetadata g(reinterpret_cast<const uint8_t*>("AB"), 2);
    m.setParts(a, 2, g, 3);
    // The streams get raw pointers to the data and metadata above, so all of these share one scope
    // with the serialising call.
    Stream s1(StreamID(0, 1), 0, d1.data(), 300, &v), s2(StreamID(3, 2), 0, d2.data(), 40, &m);
    return hex(bundleBytes(9, 1234, {&s1, &s2}));
  };
  auto big = [] {
    auto data = pattern(5000), content = pattern(70);
    StreamGenericMetadata g(content.data(), 70);
    Stream s(StreamID(2, 1), 0, data.data(), 5000, &g);
    return bundleBytes(65535, 99, {&s});
  };
  // The length has its own row, so a failure tells a wrong size from wrong content, which the
  // digest alone cannot.
  c["bundle.big.len"] = [=] { return std::to_string(big().size()); };
  c["bundle.big.sha256"] = [=] { return sha256Hex(big()); };

  for (uint32_t seed : {5489u, 0u, 1u, 0x41aa867du, 65535u}) {
    c["mt19937." + std::to_string(seed)] = [seed] {
      Mt19937 g(seed);
      std::vector<uint32_t> v;
      for (int i = 0; i < 8; ++i) v.push_back(g());
      return list(v);
    };
  }
  c["mt19937.42.after700"] = [] {
    Mt19937 g(42);
    // MT19937 regenerates its state every 624 outputs, so after 700 discarded draws the four kept
    // ones come from the second block.
    for (int i = 0; i < 700; ++i) g();
    std::vector<uint32_t> v;
    for (int i = 0; i < 4; ++i) v.push_back(g());
    return list(v);
  };
  c["canonical.7"] = [] {
    Mt19937 g(7);
    std::vector<double> v;
    // All four values draw from one generator, so taking a wrong number of outputs per double
    // would shift the later ones.
    for (int i = 0; i < 4; ++i) v.push_back(canonicalDouble(g));
    return list(v);
  };
  auto uniform = [](uint32_t seed, uint32_t a, uint32_t b, int n) {
    Mt19937 g(seed);
    consistent_uniform_int_distribution d(a, b);
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(d(g));
    return list(v);
  };
  c["uniform.9.1_7"] = [=] { return uniform(9, 1, 7, 12); };
  c["uniform.9.1_2000"] = [=] { return uniform(9, 1, 2000, 12); };
  // The full range is an edge case: its size, b - a + 1, wraps to 0 in 32 bits.
  c["uniform.3.full"] = [=] { return uniform(3, 0, 0xFFFFFFFFu, 3); };
  for (uint32_t k : {1u, 2u, 10u, 21u, 100u})
    c["soliton.cdf." + std::to_string(k)] = [k] { return list(robust_soliton_distribution(k).cumulative()); };
  // Large distributions are sampled at both ends and the middle instead of printed whole: for k =
  // 1000, entries 1, 2, 10, 500, 999 and 1000.
  for (uint32_t k : {1000u, 2000u, 65535u}) {
    c["soliton.cdf." + std::to_string(k) + ".sample"] = [k] {
      robust_soliton_distribution dist(k);
      const auto& cdf = dist.cumulative();
      return list(std::vector<double>{cdf[1], cdf[2], cdf[10], cdf[k / 2], cdf[k - 1], cdf[k]});
    };
  }
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> draws = {{1, {0, 1, 77}},       {5, {0, 1, 2, 3, 40000}},
                                                                   {21, {7, 8, 9, 1234}}, {300, {11, 65535}},
                                                                   {2000, {5, 6}},        {65535, {100}}};
  for (const auto& [k, seeds] : draws) {
    for (uint16_t s : seeds) {
      // k = k copies the structured binding, which a lambda cannot capture by plain name before
      // C++20.
      c["draw.k" + std::to_string(k) + ".seed" + std::to_string(s)] = [k = k, s] {
        robust_soliton_distribution degrees(k);
        consistent_uniform_int_distribution range(1, k);
        SourceBits chosen;
        // The range yields 1 to k, so k + 1 places make k itself a valid index.
        chosen.resize(k + 1);
        std::vector<uint32_t> nb;
        uint32_t d = drawSymbol(s, degrees, range, chosen, nb);
        // The returned number goes in front of the list, so one row checks both.
        nb.insert(nb.begin(), d);
        return list(nb);
      };
    }
  }
  for (auto [k, seed] : std::vector<std::pair<uint32_t, uint32_t>>{
           {1, 0x41aa867d}, {2, 0x3bdd81f0}, {21, 0xb39803e5}, {2000, kDefaultBlockSeed}}) {
    c["symbol_seeds.k" + std::to_string(k)] = [seed = seed] {
      Mt19937 g(seed);
      std::vector<uint32_t> v;
      for (int i = 0; i < 12; ++i) v.push_back(g() & 0xFFFF);
      return list(v);
    };
  }
  // Factors are kept as text because they are part of the row name: std::to_string would turn 1.0
  // into 1.000000 and miss the table's row.
  std::vector<std::pair<uint32_t, std::string>> counts = {{1, "10"},  {5, "3"},    {11, "1.5"},   {50, "1.0"},
                                                          {7, "1.7"}, {13, "1.3"}, {1999, "1.3"}, {3, "3.5"}};
  for (const auto& [k, f] : counts)
    c["n.k" + std::to_string(k) + ".f" + f] = [k = k, f = f] {
      return std::to_string(codeSymbolCount(k, std::stof(f)));
    };
  c["n.local.k5.F1.0"] = [] { return std::to_string(codeSymbolCount(5, fecPlan(5, true, 1.0).factor)); };
  c["n.local.k7.F0.55"] = [] { return std::to_string(codeSymbolCount(7, fecPlan(7, true, 0.55).factor)); };
  // The factor is also printed exactly, so a failing count above can be traced to the factor or to
  // the counting.
  c["factor.local.F0.55x3"] = [] { return pyHex(double(fecPlan(7, true, 0.55).factor)); };
  // Neighbouring lengths around 128, 1024 and 20480 pin the exact points at which a limit would
  // take effect.
  for (uint32_t L : {1u, 100u, 128u, 129u, 300u, 1023u, 1024u, 1025u, 20480u, 20481u})
    c["symbol_size." + std::to_string(L)] = [L] { return std::to_string(symbolSizeFor(L)); };

  // Adds the rows of one encoded block. Only this outer lambda refers to c, and it runs only
  // inside cases(); the closures it stores own copies of the block and header.
  auto encodeRows = [&c](const std::string& name, std::vector<uint8_t> block, bool full) {
    uint8_t h[8];
    BasicPacketHeader(3, 0, 0x10203).write(h);
    h[4] = 0x0A, h[5] = 0x0B, h[6] = 0, h[7] = 0;
    auto result = std::make_shared<SeagullEncodeResult>();
    auto run = [=] {
      // The rows of a block share one result: whichever runs first encodes, and the others find
      // packets already there.
      if (result->packets.empty()) {
        // The encoder ends with this block, while the packet pointers are read later through
        // result, so their memory must not belong to the encoder.
        seagull_encoder_api api;
        *result = api.encode(block.data(), uint32_t(block.size()), h, 8);
      }
      return result;
    };
    c[name + ".count"] = [=] { return std::to_string(run()->packets.size()); };
    if (full) {
      c[name + ".packet0"] = [=] { return hex(run()->packets.at(0), run()->packetLength); };
      // at() throws when there are fewer than ten packets, which fails the test instead of reading
      // past the end.
      c[name + ".packet9"] = [=] { return hex(run()->packets.at(9), run()->packetLength); };
    } else {
      c[name + ".sha256"] = [=] {
        std::vector<uint8_t> all;
        // Packets are joined in order, each packetLength bytes long, so the digest also changes if
        // their order does.
        for (uint8_t* p : run()->packets) all.insert(all.end(), p, p + run()->packetLength);
        return sha256Hex(all);
      };
    }
  };
  encodeRows("encode.L1", {0xAB}, true);
  encodeRows("encode.L2048", pattern(2048, 13, 1), false);
  encodeRows("encode.L1500", pattern(1500, 29, 1), false);
  encodeRows("encode.L11264", pattern(11264, 5, 1), false);
  encodeRows("encode.L21504", pattern(21504, 3, 1), false);
  return c;
}

TEST(WireGolden, EveryRowOfTheModelMatches) {
  const char* root = std::getenv("VELTRA_SOURCE_DIR");
  // Stops here when the variable is unset, since building a std::string from null is undefined.
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) + "/lib/zarp/transport/testing/wire_golden.txt");
  ASSERT_TRUE(in.good());
  auto table = cases();
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string name = line.substr(0, tab), expected = line.substr(tab + 1);
    auto it = table.find(name);
    if (it == table.end()) {
      ADD_FAILURE() << "no library case for model row " << name;
      // Carries on after an unknown name, so one run reports every mismatch.
      continue;
    }
    EXPECT_EQ(it->second(), expected) << name;
    // Erasing marks the row as seen: what remains at the end had no row in the table, and a name
    // listed twice is reported as having no case.
    table.erase(it);
  }
  for (const auto& [name, unused] : table) ADD_FAILURE() << "library case missing from the model's table: " << name;
}

}  // namespace
}  // namespace zarp
