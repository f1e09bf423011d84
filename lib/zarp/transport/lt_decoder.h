// The LT fountain-code decoder: rebuilds a block from whichever code symbols
// arrive, by peeling. Each symbol's neighbours are regenerated from its seed
// and the block's k exactly as the encoder drew them; a symbol left with one
// undecoded neighbour decodes it and is XORed out of every symbol waiting on
// that source.
//
//   seagull_decoder_api api;
//   int done = 0; uint8_t* block = nullptr; uint32_t length = 0;
//   for (each datagram) api.receive_packet(data, size, 8, channel, frame, done, block, length);
//   // done == 1: block holds length bytes (k x symbol size), owned by api
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "zarp/transport/lt_random.h"
#include "zarp/transport/lt_symbol.h"

namespace zarp {

// The largest block a bundle can fill: 24-bit bundle lengths padded to whole
// 1024-byte symbols.
constexpr uint64_t kMaxBlockLength = 1ull << 24;

// The state of one block being decoded.
class decoding_info {
 public:
  decoding_info(uint32_t frame, uint8_t* block, uint32_t length, uint32_t symbolSize,
                const robust_soliton_distribution& degrees, const consistent_uniform_int_distribution& range);
  virtual ~decoding_info() = default;

  uint32_t frame;
  uint8_t* block;
  uint32_t length;
  uint32_t k;
  uint32_t lastLength;
  const robust_soliton_distribution& degrees;
  const consistent_uniform_int_distribution& range;
  uint32_t decodedCount = 0;
  uint32_t receivedCount = 0;
  uint64_t totalDegree = 0;
  // Per source (1-based): the symbols that still have it as a neighbour, as
  // lists threaded through one pool of entries.
  struct Waiting {
    symbol* s;
    uint32_t next;
  };
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  std::vector<uint32_t> waitingHead;
  std::vector<Waiting> waitingPool;
  std::deque<symbol*> ripple;
  SourceBits chosen;
  std::vector<char> decoded;
  // Every symbol made for this block; those that have done their work wait
  // in spare to take the next packet.
  std::vector<std::unique_ptr<symbol>> symbols;
  std::vector<symbol*> spare;
  // A symbol to copy the next packet into (S bytes behind headerLength).
  symbol* acquire(uint32_t symbolSize, uint32_t headerLength);
  void retire(symbol* s) { spare.push_back(s); }
  std::vector<uint32_t> neighbours;
};

class decoder {
 public:
  decoder() = default;
  virtual ~decoder() = default;

  // k must be at least 1.
  std::unique_ptr<decoding_info> create_decoding_info(uint32_t frame, uint32_t length, uint8_t* block,
                                                      uint32_t symbolSize);
  // One received code symbol: its seed and the packet that carries it
  // (headerLength bytes in front of the symbol). The packet is copied only
  // when the symbol has an undecoded neighbour. True when the block has just
  // become complete; false also when no symbol could be allocated.
  bool add_symbol(decoding_info& state, uint16_t seed, const uint8_t* packet, uint32_t headerLength,
                  uint32_t symbolSize);
  void process_ripple(decoding_info& state, uint32_t symbolSize);

 private:
  std::map<uint32_t, std::unique_ptr<robust_soliton_distribution>> degrees_;
  std::map<uint32_t, std::unique_ptr<consistent_uniform_int_distribution>> ranges_;
};

class seagull_decoder_api {
 public:
  seagull_decoder_api() = default;
  ~seagull_decoder_api();
  seagull_decoder_api(const seagull_decoder_api&) = delete;
  seagull_decoder_api& operator=(const seagull_decoder_api&) = delete;

  // Takes one code-symbol packet (headerLength bytes of headers, then k, the
  // seed and the symbol). 1 when taken, 0 when refused (logged). The first
  // packet fixes the symbol size (from its length) and k. When the block
  // completes, decoded = 1 and block/blockLength name it (owned here).
  int receive_packet(const uint8_t* packet, uint32_t length, uint32_t headerLength, uint8_t channel, uint32_t frame,
                     int& decoded, uint8_t*& block, uint32_t& blockLength);

  // Hands the decoded block over (free it with std::free); null before the
  // block stands or once taken.
  uint8_t* takeBlock();

  uint32_t symbolSize() const { return symbolSize_; }
  bool started() const { return started_; }
  uint32_t k() const { return state_ ? state_->k : 0; }
  uint32_t decodedCount() const { return state_ ? state_->decodedCount : 0; }

 private:
  bool prepare_block(uint32_t frame, uint32_t k);

  uint32_t symbolSize_ = 1024;
  uint32_t frame_ = 0;
  uint8_t* block_ = nullptr;
  uint32_t blockLength_ = 0;
  bool started_ = false;
  bool complete_ = false;
  decoder decoder_;
  std::unique_ptr<decoding_info> state_;
};

}  // namespace zarp
