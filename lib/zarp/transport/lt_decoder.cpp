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
                             std::shared_ptr<const LtTables> tables)
    : frame(frame),
      block(block),
      length(length),
      symbolSize(symbolSize),
      k((length + symbolSize - 1) / symbolSize),
      lastLength(length % symbolSize ? length % symbolSize : symbolSize),
      tables(std::move(tables)),
      waitingHead(size_t(k) + 1, kNone),
      waitingFill(size_t(k) + 1, 0),
      decoded(size_t(k) + 1, 0) {
  chosen_.resize(k + 1);
  // Room for what a block usually needs, so the lists rarely grow while
  // packets come in.
  pending.reserve(k + 8);
  peel.reserve(k + 8);
  ripple.resize(k + 8);
  waitingPool.reserve(size_t(k) * 2);
}

const uint16_t* decoding_info::listOf(uint16_t seed) {
  if (const uint16_t* list = tables->find(seed)) return list;
  return drawList(seed, tables->degrees, tables->range, chosen_, drawn_, ownLists_);
}

decoding_info::~decoding_info() { releaseSymbols(); }

uint8_t* decoding_info::takeBuffer() {
  if (!spare_.empty()) {
    uint8_t* b = spare_.back();
    spare_.pop_back();
    return b;
  }
  uint32_t perSlab = uint32_t(kSlabBytes / symbolSize);
  if (slabs_.empty() || slabUsed_ == perSlab) {
    uint8_t* slab = takeSlab();
    if (!slab) return nullptr;
    slabs_.push_back(slab);
    slabUsed_ = 0;
  }
  return slabs_.back() + size_t(slabUsed_++) * symbolSize;
}

void decoding_info::releaseSymbols() {
  for (uint8_t* slab : slabs_) giveSlab(slab);
  slabs_.clear();
  spare_.clear();
  slabUsed_ = 0;
  std::vector<Pending>().swap(pending);
  std::vector<uint32_t>().swap(peel);
  std::vector<Waiting>().swap(waitingPool);
  std::vector<uint32_t>().swap(ripple);
  rippleCount = 0;
  for (auto& queue : byCost) std::vector<uint32_t>().swap(queue);
  costLevels = 0;
}

std::unique_ptr<decoding_info> decoder::create_decoding_info(uint32_t frame, uint32_t length, uint8_t* block,
                                                             uint32_t symbolSize) {
  uint32_t k = (length + symbolSize - 1) / symbolSize;
  return std::make_unique<decoding_info>(frame, block, length, symbolSize, ltTables(k));
}

// Peeling runs on the symbols' structure alone (how many neighbours are
// still undecoded, and the XOR of their indexes); a symbol's bytes are only
// touched when it releases a source, which then becomes the symbol XOR its
// other, already decoded, neighbours. Symbols that never release a source
// cost no byte work at all, and the result is the same as XORing every
// decoded source into every symbol as it goes.
bool decoder::add_symbol(decoding_info& st, uint16_t seed, const uint8_t* packet, uint32_t headerLength,
                         uint32_t symbolSize) {
  const uint16_t* list = st.listOf(seed);
  if (!list) return false;
  uint32_t d = list[0];
  ++st.receivedCount;
  st.totalDegree += d;
  // Without a branch on whether a neighbour is decoded, which goes either
  // way as often.
  uint32_t undecoded = 0, last = 0;
  for (uint32_t n = 1; n <= d; ++n) {
    uint32_t i = list[n];
    uint32_t open = st.decoded[i] ^ 1u;
    undecoded += open;
    last ^= i & (0u - open);
  }
  if (undecoded == 0) return false;  // nothing new in it
  if (undecoded == 1) {
    release(st, last, packet + headerLength, list);
    process_ripple(st, symbolSize);
    return st.decodedCount >= st.k;
  }
  uint8_t* data = st.takeBuffer();
  if (!data) return false;
  std::memcpy(data, packet + headerLength, symbolSize);
  uint32_t index = uint32_t(st.pending.size());
  // Filled in place: a record built aside and copied in is read back
  // wider than it was written, which stalls.
  decoding_info::Pending& p = st.pending.emplace_back();
  p.data = data;
  p.list = list;
  st.peel.push_back(undecoded | last << 16);
  if (st.ripple.size() <= st.pending.size()) st.ripple.resize(st.pending.size() * 2);
  for (uint32_t n = 1; n <= d; ++n) {
    if (!st.decoded[list[n]]) st.wait(list[n], index);
  }
  return false;
}

void decoder::release(decoding_info& st, uint32_t i, const uint8_t* data, const uint16_t* list) {
  uint32_t S = st.symbolSize;
  uint32_t count = list[0];
  const uint16_t* neighbours = list + 1;
  uint8_t* target = st.block + size_t(i - 1) * S;
  if (count == 1) {
    // Its only neighbour: the symbol is the source.
    std::memcpy(target, data, i == st.k ? st.lastLength : S);
  } else if (st.lastLength == S) {
    sources_.clear();
    for (uint32_t n = 0; n < count; ++n) {
      if (neighbours[n] != i) sources_.push_back(st.block + size_t(neighbours[n] - 1) * S);
    }
    combineUnits(target, data, sources_.data(), sources_.size(), S);
  } else {
    std::memcpy(target, data, i == st.k ? st.lastLength : S);
    for (uint32_t n = 0; n < count; ++n) {
      uint32_t j = neighbours[n];
      if (j != i) xorUnits(target, st.block + size_t(j - 1) * S, j == st.k ? st.lastLength : S);
    }
  }
  st.decoded[i] = 1;
  ++st.decodedCount;
  uint32_t fill = st.waitingFill[i];
  for (uint32_t e = st.waitingHead[i]; e != decoding_info::kNone; e = st.waitingPool[e].next) {
    const decoding_info::Waiting& node = st.waitingPool[e];
    // Without branches on the symbol's state, which is as often one way
    // as the other: one left already means it ripples, for i or another
    // source, and stays as it is.
    for (uint32_t n = 0; n < fill; ++n) {
      uint32_t t = node.symbols[n];
      uint32_t word = st.peel[t];
      uint32_t open = decoding_info::openOf(word);
      uint32_t live = open > 1;
      st.peel[t] = (word - live) ^ ((i << 16) & (0u - live));
      st.ripple[st.rippleCount] = t;
      st.rippleCount += open == 2;
    }
    fill = decoding_info::Waiting::kSymbols;
  }
  st.waitingHead[i] = decoding_info::kNone;
}

// Symbols of few neighbours go first: a rippling symbol waits while one
// with fewer neighbours is left, by which time another symbol has often
// released its source and it is dropped unused. The dearest (the
// distribution's spike holds about a tenth of the symbols) are those most
// often spared.
void decoder::process_ripple(decoding_info& st, uint32_t) {
  for (;;) {
    while (st.rippleCount > 0) {
      uint32_t t = st.ripple[--st.rippleCount];
      uint32_t level = 31 - uint32_t(__builtin_clz(st.pending[t].list[0]));
      st.byCost[level].push_back(t);
      st.costLevels |= 1u << level;
    }
    if (!st.costLevels) return;
    uint32_t level = uint32_t(__builtin_ctz(st.costLevels));
    std::vector<uint32_t>& queue = st.byCost[level];
    uint32_t t = queue.back();
    queue.pop_back();
    if (queue.empty()) st.costLevels &= ~(1u << level);
    decoding_info::Pending& p = st.pending[t];
    uint32_t i = decoding_info::lastOf(st.peel[t]);
    st.peel[t] = 0;
    if (!st.decoded[i]) release(st, i, p.data, p.list);
    // Its bytes are in the block now, or another symbol released i first.
    st.retire(p);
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
      zlog("invalid k: " + std::to_string(k) + ", symbolSize:" + std::to_string(s) +
               ", frameID: " + std::to_string(frame) + ", channelID:" + std::to_string(channel),
           1, kTag);
      return 0;
    }
    symbolSize_ = s;
    if (!prepare_block(frame, k)) return 0;
    started_ = true;
  } else if (length != H + symbolSize_) {
    zlog("received invalid packet length! rcvdBytes:" + std::to_string(length) +
             ", bytes, h_size:" + std::to_string(H) + " bytes, symbolSize:" + std::to_string(symbolSize_) +
             ", expectedBytes:" + std::to_string(H + symbolSize_) + ", frameID: " + std::to_string(frame) +
             ", channelID:" + std::to_string(channel),
         1, kTag);
    return 0;
  }
  if (complete_) return 1;
  if (decoder_.add_symbol(*state_, be16(packet + h + 2), packet, H, symbolSize_)) {
    complete_ = true;
    // The symbols are no longer needed once the block stands.
    state_->releaseSymbols();
    decoded = 1;
    block = block_;
    blockLength = blockLength_;
  }
  return 1;
}

}  // namespace zarp
