// The fountain code's random draws, shared by the encoder and the decoder so
// both regenerate a code symbol's degree and neighbours identically: the
// 32-bit Mersenne Twister, the canonical double, the discrete draw over a
// cumulative table, the uniform integer draw and the robust soliton
// distribution. Every step is written out here (no standard distributions),
// because each numeric detail is part of the wire contract.
#pragma once

#include <cstdint>
#include <vector>

namespace zarp {

// MT19937 with the standard 32-bit seeding. Most code symbols need only a
// dozen outputs after a re-seed, so the state is built lazily: the first 227
// outputs read only initial words, which are made on demand; the rest of the
// state is completed the first time an output needs it.
class Mt19937 {
 public:
  explicit Mt19937(uint32_t seed = 5489u) { seed_(seed); }
  void seed(uint32_t seed) { seed_(seed); }
  uint32_t operator()();

 private:
  void seed_(uint32_t seed);
  void initUpTo(int last);
  void completeFirstTwist();
  void twist();

  uint32_t mt_[624];
  int index_ = 0;
  int initialised_ = 0;  // initial words made so far
  bool lazy_ = true;     // still in the first block of 227 outputs
};

// u = (x2 * 2^32 + x1) * 2^-64 from two consecutive outputs, below 1.
double canonicalDouble(Mt19937& gen);

// The smallest index whose cumulative value is not below a canonical draw;
// 0 for an empty table.
uint32_t discreteDraw(Mt19937& gen, const std::vector<double>& cumulative);

// Uniform integer over [a, b] by rejection against floor(0xFFFFFFFF / l).
class consistent_uniform_int_distribution {
 public:
  consistent_uniform_int_distribution(uint32_t a, uint32_t b) : a_(a), b_(b) {}
  uint32_t operator()(Mt19937& gen) const;
  uint32_t a() const { return a_; }
  uint32_t b() const { return b_; }

 private:
  uint32_t a_;
  uint32_t b_;
};

// Robust soliton over degrees 0..k with c = 0.04 and delta = 0.1.
class robust_soliton_distribution {
 public:
  explicit robust_soliton_distribution(uint32_t k);
  const std::vector<double>& cumulative() const { return cumulative_; }
  double s() const { return s_; }

 private:
  double s_;
  std::vector<double> cumulative_;
};

// A bit per source symbol, cleared between symbols.
class SourceBits {
 public:
  void resize(uint32_t k) { words_.assign((k + 64) / 64, 0); }
  bool testAndSet(uint32_t i) {
    uint64_t bit = 1ull << (i & 63);
    uint64_t& w = words_[i >> 6];
    bool was = w & bit;
    w |= bit;
    return was;
  }
  bool test(uint32_t i) const { return words_[i >> 6] & (1ull << (i & 63)); }
  void clear(const std::vector<uint32_t>& set) {
    for (uint32_t i : set) words_[i >> 6] = 0;
  }

 private:
  std::vector<uint64_t> words_;
};

// Degree and neighbours (1-based, in draw order) of the code symbol with this
// 16-bit seed: the generator is re-seeded with it, the degree drawn from the
// distribution, then distinct neighbours drawn over [1, k].
uint32_t drawSymbol(Mt19937& gen, uint16_t seed, const robust_soliton_distribution& degrees,
                    const consistent_uniform_int_distribution& range, SourceBits& chosen,
                    std::vector<uint32_t>& neighbours);

// 1024 for blocks of at least 1024 bytes, else the smallest power of two not
// below the length, at least 128.
uint32_t symbolSizeFor(uint64_t length);

// Code symbols for k sources: the float product k x factor, rounded half away
// from zero.
uint32_t codeSymbolCount(uint32_t k, float factor);

}  // namespace zarp
