#include "zarp/transport/lt_random.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace zarp {

void Mt19937::seed_(uint32_t seed) {
  mt_[0] = seed;
  initialised_ = 1;
  index_ = 0;
  lazy_ = true;
}

void Mt19937::initUpTo(int last) {
  for (int i = initialised_; i <= last; ++i) mt_[i] = mtInitWord(mt_[i - 1], uint32_t(i));
  if (last + 1 > initialised_) initialised_ = last + 1;
}


void Mt19937::completeFirstTwist() {
  // Outputs 0..226 were twisted already from initial words; finish the rest
  // of the first twist exactly as the in-place standard twist would.
  initUpTo(623);
  for (int i = 227; i < 623; ++i) mt_[i] = mtTwistWord(mt_[i], mt_[i + 1], mt_[i - 227]);
  mt_[623] = mtTwistWord(mt_[623], mt_[0], mt_[396]);
  lazy_ = false;
}

void Mt19937::twist() {
  for (int i = 0; i < 227; ++i) mt_[i] = mtTwistWord(mt_[i], mt_[i + 1], mt_[i + 397]);
  for (int i = 227; i < 623; ++i) mt_[i] = mtTwistWord(mt_[i], mt_[i + 1], mt_[i - 227]);
  mt_[623] = mtTwistWord(mt_[623], mt_[0], mt_[396]);
  index_ = 0;
}

uint32_t Mt19937::operator()() {
  if (lazy_) {
    if (index_ < 227) {
      initUpTo(index_ + 397);
      uint32_t v = mtTwistWord(mt_[index_], mt_[index_ + 1], mt_[index_ + 397]);
      mt_[index_] = v;
      ++index_;
      return mtTemper(v);
    }
    completeFirstTwist();
  }
  if (index_ >= 624) twist();
  return mtTemper(mt_[index_++]);
}

namespace {

// Per seed: initial word 397 of a generator seeded with it, and a bit
// that says it is there.
struct SeedTable {
  std::atomic<uint32_t> far[65536];
  std::atomic<uint64_t> ready[65536 / 64];
};

SeedTable& seedTable() {
  static SeedTable* table = new SeedTable();  // lives as long as the process
  return *table;
}

}  // namespace

SymbolStream::SymbolStream(uint16_t seed) : seed_(seed), near_(seed) {
  SeedTable& t = seedTable();
  uint64_t bit = 1ull << (seed & 63);
  if (t.ready[seed >> 6].load(std::memory_order_acquire) & bit) {
    far_ = t.far[seed].load(std::memory_order_relaxed);
    return;
  }
  uint32_t w = seed;
  for (uint32_t i = 1; i <= 397; ++i) w = mtInitWord(w, i);
  far_ = w;
  // Every thread that gets here computes the same word.
  t.far[seed].store(w, std::memory_order_relaxed);
  t.ready[seed >> 6].fetch_or(bit, std::memory_order_release);
}

uint32_t SymbolStream::slow() {
  if (!generator_) {
    generator_ = std::make_unique<Mt19937>(seed_);
    for (int j = 0; j < position_; ++j) (*generator_)();
  }
  ++position_;
  return (*generator_)();
}

std::shared_ptr<const LtTables> ltTables(uint32_t k) {
  // Blocks of a stream come in a few sizes at a time; tables for a k no
  // longer met are dropped once no coder holds them.
  constexpr size_t kKept = 64;
  static std::mutex lock;
  static std::map<uint32_t, std::shared_ptr<const LtTables>> tables;
  std::lock_guard<std::mutex> guard(lock);
  auto it = tables.find(k);
  if (it != tables.end()) return it->second;
  if (tables.size() >= kKept) {
    for (auto e = tables.begin(); e != tables.end();) {
      e = e->second.use_count() == 1 ? tables.erase(e) : std::next(e);
    }
  }
  auto made = std::make_shared<const LtTables>(k);
  tables.emplace(k, made);
  return made;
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
