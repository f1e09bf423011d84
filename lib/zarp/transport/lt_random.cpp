#include "zarp/transport/lt_random.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <sys/mman.h>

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

// Per seed: its head, and a bit that says the head is there. The heads
// are 4 MiB, of which only the pages of seeds in use are ever touched;
// huge pages where the system gives them, since symbols pick heads at random.
struct SeedTable {
  SymbolStream::Head* heads;
  std::atomic<uint64_t> ready[65536 / 64];
};

SeedTable& seedTable() {
  static SeedTable* table = [] {
    auto* t = new SeedTable();  // lives as long as the process
    constexpr size_t kBytes = sizeof(SymbolStream::Head) * 65536;
    void* heads = std::aligned_alloc(2u << 20, kBytes);
    if (!heads) std::abort();
    madvise(heads, kBytes, MADV_HUGEPAGE);
    t->heads = static_cast<SymbolStream::Head*>(heads);
    return t;
  }();
  return *table;
}

void fillHead(uint16_t seed, SymbolStream::Head& head) {
  constexpr int kFar = SymbolStream::kCached + 397;
  uint32_t words[kFar + 1];
  words[0] = seed;
  for (int i = 1; i <= kFar; ++i) words[i] = mtInitWord(words[i - 1], uint32_t(i));
  for (int i = 0; i < SymbolStream::kCached; ++i)
    head.outputs[i] = mtTemper(mtTwistWord(words[i], words[i + 1], words[i + 397]));
  head.near = words[SymbolStream::kCached];
  head.far = words[kFar];
}

}  // namespace

SymbolStream::SymbolStream(uint16_t seed) : seed_(seed) {
  SeedTable& t = seedTable();
  uint64_t bit = 1ull << (seed & 63);
  head_ = &t.heads[seed];
  if (t.ready[seed >> 6].load(std::memory_order_acquire) & bit) return;
  // Every thread that gets here writes the same row; a reader only looks
  // at a row once its bit, set after the write, says it is there.
  static std::mutex fillLock;
  std::lock_guard<std::mutex> guard(fillLock);
  if (t.ready[seed >> 6].load(std::memory_order_acquire) & bit) return;
  fillHead(seed, t.heads[seed]);
  t.ready[seed >> 6].fetch_or(bit, std::memory_order_release);
}

uint32_t SymbolStream::pastLazyEnd(uint16_t seed, int i) {
  thread_local std::unique_ptr<Mt19937> generator;
  thread_local uint16_t generatorSeed = 0;
  thread_local int generatorNext = -1;
  if (!generator) generator = std::make_unique<Mt19937>();
  if (generatorSeed != seed || generatorNext != i) {
    generator->seed(seed);
    for (int j = 0; j < i; ++j) (*generator)();
    generatorSeed = seed;
  }
  generatorNext = i + 1;
  return (*generator)();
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
  neighbours.resize(degree);
  // A repeated draw is written and then overwritten: no branch on whether
  // the draw was new, which is as often one way as the other.
  uint32_t taken = 0;
  uint32_t* out = neighbours.data();
  if (range.b() < 64) {
    // Every index fits one word, kept in a register.
    uint64_t seen = 0;
    while (taken < degree) {
      uint32_t j = range(gen);
      uint64_t bit = 1ull << (j & 63);
      out[taken] = j;
      taken += !(seen & bit);
      seen |= bit;
    }
    return degree;
  }
  while (taken < degree) {
    uint32_t j = range(gen);
    out[taken] = j;
    taken += !chosen.testAndSet(j);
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
