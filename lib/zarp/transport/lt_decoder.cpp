#include "zarp/transport/lt_decoder.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "zarp/transport/logger.h"

namespace zarp {

namespace {
const char kTag[] = "seagull_decoder_api::receive_packet";

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
}  // namespace

decoding_info::decoding_info(uint32_t frame, uint8_t* block, uint32_t length, uint32_t symbolSize,
                             const robust_soliton_distribution& degrees,
                             const consistent_uniform_int_distribution& range)
    : frame(frame),
      block(block),
      length(length),
      k((length + symbolSize - 1) / symbolSize),
      lastLength(length % symbolSize ? length % symbolSize : symbolSize),
      degrees(degrees),
      range(range),
      waitingHead(size_t(k) + 1, kNone),
      decoded(size_t(k) + 1, 0) {
  chosen.resize(k + 1);
}

std::unique_ptr<decoding_info> decoder::create_decoding_info(uint32_t frame, uint32_t length, uint8_t* block,
                                                             uint32_t symbolSize) {
  uint32_t k = (length + symbolSize - 1) / symbolSize;
  auto& d = degrees_[k];
  if (!d) d = std::make_unique<robust_soliton_distribution>(k);
  auto& r = ranges_[k];
  if (!r) r = std::make_unique<consistent_uniform_int_distribution>(1, k);
  return std::make_unique<decoding_info>(frame, block, length, symbolSize, *d, *r);
}

symbol* decoding_info::acquire(uint32_t symbolSize, uint32_t headerLength) {
  if (!spare.empty()) {
    symbol* s = spare.back();
    spare.pop_back();
    return s;
  }
  auto fresh = std::make_unique<symbol>(symbolSize, headerLength);
  if (!fresh->valid()) return nullptr;
  symbols.push_back(std::move(fresh));
  return symbols.back().get();
}

// Peeling runs on the symbols' structure alone (how many neighbours are
// still undecoded, and the XOR of their indexes); a symbol's bytes are only
// touched when it releases a source, which then becomes the symbol XOR its
// other, already decoded, neighbours. Symbols that never release a source
// cost no byte work at all, and the result is the same as XORing every
// decoded source into every symbol as it goes.
bool decoder::add_symbol(decoding_info& st, uint16_t seed, const uint8_t* packet, uint32_t headerLength,
                         uint32_t symbolSize) {
  uint32_t d = drawSymbol(seed, st.degrees, st.range, st.chosen, st.neighbours);
  ++st.receivedCount;
  st.totalDegree += d;
  uint32_t undecoded = 0;
  for (uint32_t i : st.neighbours) undecoded += !st.decoded[i];
  if (undecoded == 0) return false;  // nothing new in it
  symbol* s = st.acquire(symbolSize, headerLength);
  if (!s) return false;
  std::memcpy(s->packet(), packet, size_t(headerLength) + symbolSize);
  s->seed = seed;
  s->degree = 0;
  s->neighbourXor = 0;
  s->neighbours.assign(st.neighbours.begin(), st.neighbours.end());
  for (uint32_t i : st.neighbours) {
    if (st.decoded[i]) continue;
    ++s->degree;
    s->neighbourXor ^= i;
    st.waitingPool.push_back({s, st.waitingHead[i]});
    st.waitingHead[i] = uint32_t(st.waitingPool.size() - 1);
  }
  if (s->degree > 1) return false;
  st.ripple.push_back(s);
  process_ripple(st, symbolSize);
  return st.decodedCount >= st.k;
}

void decoder::process_ripple(decoding_info& st, uint32_t symbolSize) {
  while (!st.ripple.empty()) {
    symbol* s = st.ripple.front();
    st.ripple.pop_front();
    uint32_t i = s->neighbourXor;
    s->degree = 0;
    if (st.decoded[i]) {
      st.retire(s);  // another symbol released i first
      continue;
    }
    uint8_t* target = st.block + size_t(i - 1) * symbolSize;
    std::memcpy(target, s->payload(), i == st.k ? st.lastLength : symbolSize);
    for (uint32_t j : s->neighbours) {
      if (j != i) xorUnits(target, st.block + size_t(j - 1) * symbolSize, j == st.k ? st.lastLength : symbolSize);
    }
    st.decoded[i] = 1;
    ++st.decodedCount;
    for (uint32_t e = st.waitingHead[i]; e != decoding_info::kNone; e = st.waitingPool[e].next) {
      symbol* t = st.waitingPool[e].s;
      if (t->degree <= 1) continue;  // s itself, or another symbol already rippling for i
      t->neighbourXor ^= i;
      if (--t->degree == 1) st.ripple.push_back(t);
    }
    st.waitingHead[i] = decoding_info::kNone;
    // s was left in no list but source i's, which is gone now.
    st.retire(s);
  }
}

uint8_t* seagull_decoder_api::takeBlock() {
  if (!complete_ || !block_) return nullptr;
  state_.reset();  // refers into the block
  uint8_t* b = block_;
  block_ = nullptr;
  return b;
}

seagull_decoder_api::~seagull_decoder_api() {
  state_.reset();
  std::free(block_);
}

bool seagull_decoder_api::prepare_block(uint32_t frame, uint32_t k) {
  if (block_) return true;
  frame_ = frame;
  blockLength_ = symbolSize_ * k;
  // Not cleared: only decoded sources are ever read, and the block is handed
  // out only once every source has been written.
  block_ = static_cast<uint8_t*>(std::aligned_alloc(16, blockLength_));
  if (!block_) return false;
  state_ = decoder_.create_decoding_info(frame, blockLength_, block_, symbolSize_);
  return true;
}

int seagull_decoder_api::receive_packet(const uint8_t* packet, uint32_t length, uint32_t h, uint8_t channel,
                                        uint32_t frame, int& decoded, uint8_t*& block, uint32_t& blockLength) {
  uint32_t H = h + 4;
  if (!packet) return 0;
  if (!started_) {
    uint32_t s = length >= H ? length - H : 0;
    if (s != 128 && s != 256 && s != 512 && s != 1024) {
      zlog("has_received_packet", 1, kTag);
      return 0;
    }
    uint32_t k = be16(packet + h);
    // k is fixed by the first packet; a k the bundle format cannot produce
    // would make a block without sources or beyond any bundle.
    if (k == 0 || uint64_t(k) * s > kMaxBlockLength) {
      zlog("invalid k: " + std::to_string(k) + ", symbolSize:" + std::to_string(s) + ", frameID: " +
               std::to_string(frame) + ", channelID:" + std::to_string(channel),
           1, kTag);
      return 0;
    }
    symbolSize_ = s;
    if (!prepare_block(frame, k)) return 0;
    started_ = true;
  } else if (length != H + symbolSize_) {
    zlog("received invalid packet length! rcvdBytes:" + std::to_string(length) + ", bytes, h_size:" +
             std::to_string(H) + " bytes, symbolSize:" + std::to_string(symbolSize_) + ", expectedBytes:" +
             std::to_string(H + symbolSize_) + ", frameID: " + std::to_string(frame) + ", channelID:" +
             std::to_string(channel),
         1, kTag);
    return 0;
  }
  if (complete_) return 1;
  if (decoder_.add_symbol(*state_, be16(packet + h + 2), packet, H, symbolSize_)) {
    complete_ = true;
    // The symbols are no longer needed once the block stands.
    state_->spare.clear();
    state_->symbols.clear();
    std::vector<decoding_info::Waiting>().swap(state_->waitingPool);
    decoded = 1;
    block = block_;
    blockLength = blockLength_;
  }
  return 1;
}

}  // namespace zarp
