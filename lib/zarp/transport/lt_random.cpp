#include "zarp/transport/lt_random.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zarp {

void Mt19937::seed_(uint32_t seed) {
  mt_[0] = seed;
  initialised_ = 1;
  index_ = 0;
  lazy_ = true;
}

void Mt19937::initUpTo(int last) {
  for (int i = initialised_; i <= last; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + uint32_t(i);
  if (last + 1 > initialised_) initialised_ = last + 1;
}

namespace {
inline uint32_t twistWord(uint32_t cur, uint32_t next, uint32_t far) {
  uint32_t y = (cur & 0x80000000u) | (next & 0x7fffffffu);
  return far ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
}
inline uint32_t temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}
}  // namespace

void Mt19937::completeFirstTwist() {
  // Outputs 0..226 were twisted already from initial words; finish the rest
  // of the first twist exactly as the in-place standard twist would.
  initUpTo(623);
  for (int i = 227; i < 623; ++i) mt_[i] = twistWord(mt_[i], mt_[i + 1], mt_[i - 227]);
  mt_[623] = twistWord(mt_[623], mt_[0], mt_[396]);
  lazy_ = false;
}

void Mt19937::twist() {
  for (int i = 0; i < 227; ++i) mt_[i] = twistWord(mt_[i], mt_[i + 1], mt_[i + 397]);
  for (int i = 227; i < 623; ++i) mt_[i] = twistWord(mt_[i], mt_[i + 1], mt_[i - 227]);
  mt_[623] = twistWord(mt_[623], mt_[0], mt_[396]);
  index_ = 0;
}

uint32_t Mt19937::operator()() {
  if (lazy_) {
    if (index_ < 227) {
      initUpTo(index_ + 397);
      uint32_t v = twistWord(mt_[index_], mt_[index_ + 1], mt_[index_ + 397]);
      mt_[index_] = v;
      ++index_;
      return temper(v);
    }
    completeFirstTwist();
  }
  if (index_ >= 624) twist();
  return temper(mt_[index_++]);
}

namespace {

// Per seed: 0 empty, 1 being filled, 2 ready.
struct SeedTable {
  std::atomic<uint8_t> state[65536];
  uint32_t outputs[65536][SymbolStream::kCached];
};

SeedTable& seedTable() {
  // Zeroed pages from calloc: only the pages of seeds in use are ever
  // touched. Lives as long as the process.
  static SeedTable* table = static_cast<SeedTable*>(std::calloc(1, sizeof(SeedTable)));
  return *table;
}

}  // namespace

SymbolStream::SymbolStream(uint16_t seed) : seed_(seed) {
  SeedTable& t = seedTable();
  if (t.state[seed].load(std::memory_order_acquire) == 2) {
    cached_ = t.outputs[seed];
    return;
  }
  generator_.seed(seed);
  generatorReady_ = true;
  for (int i = 0; i < kCached; ++i) local_[i] = generator_();
  cached_ = local_;
  uint8_t empty = 0;
  // One thread files the outputs; the others use their own copy meanwhile.
  if (t.state[seed].compare_exchange_strong(empty, 1, std::memory_order_acq_rel)) {
    std::memcpy(t.outputs[seed], local_, sizeof local_);
    t.state[seed].store(2, std::memory_order_release);
  }
}

uint32_t SymbolStream::slow() {
  if (!generatorReady_) {
    generator_.seed(seed_);
    for (int i = 0; i < kCached; ++i) generator_();
    generatorReady_ = true;
  }
  ++position_;
  return generator_();
}

robust_soliton_distribution::robust_soliton_distribution(uint32_t k) {
  double kd = double(k);
  s_ = (std::log(kd / 0.1) * 0.04) * std::sqrt(kd);
  std::vector<double> p(size_t(k) + 1);
  p[0] = 0.0;
  uint32_t t = uint32_t(kd / s_);
  int32_t pivot = int32_t(kd / s_);
  for (uint32_t i = 1; i <= k; ++i) {
    double rho = i == 1 ? 1.0 / kd : 1.0 / double(uint32_t((i - 1) * i));
    double tau;
    if (i <= t - 1u) {
      tau = s_ / double(uint32_t(i * k));
    } else if (int64_t(i) == pivot) {
      tau = (s_ * std::log(s_ / 0.1)) / kd;
    } else {
      tau = 0.0;
    }
    p[i] = rho + tau;
  }
  double z = 0.0;
  for (double v : p) z += v;
  cumulative_.resize(p.size());
  cumulative_[0] = p[0] / z;
  for (size_t i = 1; i < p.size(); ++i) cumulative_[i] = cumulative_[i - 1] + p[i] / z;
  cumulative_[k] = 1.0;
  // guide_[j]: the first degree whose cumulative value reaches j / size.
  guide_.resize(cumulative_.size());
  uint32_t i = 0;
  for (size_t j = 0; j < guide_.size(); ++j) {
    double threshold = double(j) / double(guide_.size());
    while (cumulative_[i] < threshold) ++i;
    guide_[j] = i;
  }
}

uint32_t drawSymbol(uint16_t seed, const robust_soliton_distribution& degrees,
                    const consistent_uniform_int_distribution& range, SourceBits& chosen,
                    std::vector<uint32_t>& neighbours) {
  SymbolStream gen(seed);
  uint32_t degree = degrees.cumulative().empty() ? 0 : degrees.pick(canonicalDouble(gen));
  neighbours.clear();
  while (neighbours.size() < degree) {
    uint32_t j = range(gen);
    if (chosen.testAndSet(j)) continue;
    neighbours.push_back(j);
  }
  chosen.clear(neighbours);
  return degree;
}

uint32_t symbolSizeFor(uint64_t length) {
  if (length >= 1024) return 1024;
  double p = length == 0 ? 0.0 : std::exp2(std::ceil(std::log2(double(length))));
  return p > 127 ? uint32_t(p) : 128u;
}

uint32_t codeSymbolCount(uint32_t k, float factor) {
  float product = float(k) * factor;
  return uint32_t(std::lround(product));
}

}  // namespace zarp
