// The fountain code's random draws, shared by the encoder and the decoder so
// both regenerate a code symbol's degree and neighbours identically: the
// 32-bit Mersenne Twister, the canonical double, the discrete draw over a
// cumulative table, the uniform integer draw and the robust soliton
// distribution. Every step is written out here (no standard distributions),
// because each numeric detail is part of the wire contract.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zarp {

// The steps of MT19937: the seeding's next initial word, the twist of one
// word and the tempering of an output.
inline uint32_t mtInitWord(uint32_t previous, uint32_t i) { return 1812433253u * (previous ^ (previous >> 30)) + i; }
inline uint32_t mtTwistWord(uint32_t cur, uint32_t next, uint32_t far) {
  uint32_t y = (cur & 0x80000000u) | (next & 0x7fffffffu);
  return far ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
}
inline uint32_t mtTemper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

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

// The output stream of a generator freshly seeded with a 16-bit symbol seed.
// A symbol needs only a handful of outputs, but the standard seeding makes
// 624 initial words one from the other before the first output. Output i
// (i < 227) reads only initial words i, i + 1 and i + 397. A process-wide
// table keeps, per seed (filled on first use), the first outputs and the two
// initial words the next output reads, in one cache line; past them the
// stream goes on from those two words, two steps per output. Only a symbol
// that draws past output 227, where the first twist needs the whole state,
// runs the generator proper.
class SymbolStream {
 public:
  static constexpr int kCached = 14;
  // Outputs up to here read only initial words.
  static constexpr int kLazyEnd = 227;
  explicit SymbolStream(uint16_t seed);
  // Kept small and free of calls that take it along, so that its words
  // stay in registers in a draw loop.
  uint32_t operator()() {
    int i = position_++;
    if (i < kCached) return head_->outputs[i];
    if (i == kCached) {
      near_ = head_->near;
      far_ = head_->far;
    }
    if (i >= kLazyEnd) return pastLazyEnd(seed_, i);
    uint32_t following = mtInitWord(near_, uint32_t(i + 1));
    uint32_t v = mtTwistWord(near_, following, far_);
    near_ = following;
    far_ = mtInitWord(far_, uint32_t(i + 398));
    return mtTemper(v);
  }

  // One table row.
  struct alignas(64) Head {
    uint32_t outputs[kCached];
    uint32_t near;  // initial word kCached
    uint32_t far;   // initial word kCached + 397
  };

 private:
  // Output i of the seed from the generator proper (one per thread, which
  // goes on from where the last call left it).
  static uint32_t pastLazyEnd(uint16_t seed, int i);

  const Head* head_;
  int position_ = 0;
  uint16_t seed_;
  uint32_t near_ = 0;  // initial word position_, past the cached outputs
  uint32_t far_ = 0;   // initial word position_ + 397
};

// u = (x2 * 2^32 + x1) * 2^-64 from two consecutive outputs, below 1.
template <typename Gen>
double canonicalDouble(Gen& gen) {
  uint64_t x1 = gen();
  uint64_t x2 = gen();
  double u = double((x2 << 32) | x1) * 0x1p-64;
  return u >= 1.0 ? 0x1.fffffffffffffp-1 : u;
}

// The smallest index whose cumulative value is not below a canonical draw;
// 0 for an empty table.
template <typename Gen>
uint32_t discreteDraw(Gen& gen, const std::vector<double>& c) {
  if (c.empty()) return 0;
  double u = canonicalDouble(gen);
  uint32_t lo = 0, hi = uint32_t(c.size());
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (c[mid] < u) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < c.size() ? lo : uint32_t(c.size() - 1);
}

// Uniform integer over [a, b] by rejection against floor(0xFFFFFFFF / l).
// Quotient and remainder by l come from one multiplication by a 64-bit
// reciprocal, exact for every 32-bit output.
class consistent_uniform_int_distribution {
 public:
  consistent_uniform_int_distribution(uint32_t a, uint32_t b)
      : a_(a), b_(b), l_(b - a + 1u), limit_(l_ ? 0xffffffffu / l_ : 0), reciprocal_(l_ > 1 ? ~0ull / l_ + 1 : 0) {}
  template <typename Gen>
  uint32_t operator()(Gen& gen) const {
    if (l_ == 0) return gen();
    if (l_ == 1) {
      while (gen() >= limit_) {
      }
      return a_;
    }
    for (;;) {
      uint32_t x = gen();
      uint64_t low = reciprocal_ * x;
      uint32_t quotient = uint32_t((unsigned __int128)reciprocal_ * x >> 64);
      if (quotient < limit_) return a_ + uint32_t((unsigned __int128)low * l_ >> 64);
    }
  }
  uint32_t a() const { return a_; }
  uint32_t b() const { return b_; }

 private:
  uint32_t a_;
  uint32_t b_;
  uint32_t l_;
  uint32_t limit_;
  uint64_t reciprocal_;  // ceil(2^64 / l) for l >= 2
};

// Robust soliton over degrees 0..k with c = 0.04 and delta = 0.1.
class robust_soliton_distribution {
 public:
  explicit robust_soliton_distribution(uint32_t k);
  const std::vector<double>& cumulative() const { return cumulative_; }
  double s() const { return s_; }
  // The first degree whose cumulative value is not below u (0 <= u < 1),
  // found from a guide table instead of a search over the whole table.
  uint32_t pick(double u) const {
    size_t j = size_t(u * double(guide_.size()));
    uint32_t i = guide_[j > 0 ? std::min(j, guide_.size()) - 1 : 0];
    while (cumulative_[i] < u) ++i;
    return i;
  }

 private:
  double s_;
  std::vector<double> cumulative_;
  std::vector<uint32_t> guide_;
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
// 16-bit seed: a generator seeded with it draws the degree from the
// distribution, then distinct neighbours over [1, k].
uint32_t drawSymbol(uint16_t seed, const robust_soliton_distribution& degrees,
                    const consistent_uniform_int_distribution& range, SourceBits& chosen,
                    std::vector<uint32_t>& neighbours);

// 1024 for blocks of at least 1024 bytes, else the smallest power of two not
// below the length, at least 128.
uint32_t symbolSizeFor(uint64_t length);

// Code symbols for k sources: the float product k x factor, rounded half away
// from zero.
uint32_t codeSymbolCount(uint32_t k, float factor);

}  // namespace zarp
