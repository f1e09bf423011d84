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
#include <memory>
#include <vector>

#include "zarp/transport/lt_symbol.h"
#include "zarp/transport/lt_tables.h"

namespace zarp {

// The largest block a bundle can fill: 24-bit bundle lengths padded to whole
// 1024-byte symbols.
constexpr uint64_t kMaxBlockLength = 1ull << 24;

// The state of one block being decoded.
class decoding_info {
 public:
  decoding_info(uint32_t frame, uint8_t* block, uint32_t length, uint32_t symbolSize,
                std::shared_ptr<const LtTables> tables);
  virtual ~decoding_info();
  decoding_info(const decoding_info&) = delete;
  decoding_info& operator=(const decoding_info&) = delete;

  uint32_t frame;
  uint8_t* block;
  uint32_t length;
  uint32_t symbolSize;
  uint32_t k;
  uint32_t lastLength;
  std::shared_ptr<const LtTables> tables;
  uint32_t decodedCount = 0;
  uint32_t receivedCount = 0;
  uint64_t totalDegree = 0;
  // A code symbol kept because more than one of its neighbours was
  // undecoded when it came.
  struct Pending {
    uint8_t* data;         // its bytes, in a pooled buffer
    const uint16_t* list;  // its degree and neighbours as drawn
  };
  std::vector<Pending> pending;
  // Per pending symbol, what peeling reads and writes, packed small so the
  // walks over waiting symbols stay in the nearest cache: its neighbours
  // not yet decoded (low 16 bits) and their XOR, the last one once one is
  // left (high 16 bits). Indexes and degrees have 16 bits on the wire.
  std::vector<uint32_t> peel;
  static uint32_t openOf(uint32_t peelWord) { return peelWord & 0xffffu; }
  static uint32_t lastOf(uint32_t peelWord) { return peelWord >> 16; }
  // Per source (1-based): the pending symbols that still have it as a
  // neighbour, as lists of half cache lines threaded through one pool, so
  // a walk follows one link per seven symbols. A list's newest node holds
  // waitingFill of them, every older node seven.
  struct Waiting {
    static constexpr uint32_t kSymbols = 7;
    uint32_t symbols[kSymbols];
    uint32_t next;
  };
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  std::vector<uint32_t> waitingHead;
  std::vector<uint8_t> waitingFill;
  std::vector<Waiting> waitingPool;
  void wait(uint32_t source, uint32_t symbol) {
    uint32_t head = waitingHead[source];
    if (head == kNone || waitingFill[source] == Waiting::kSymbols) {
      waitingPool.emplace_back().next = head;
      head = waitingHead[source] = uint32_t(waitingPool.size() - 1);
      waitingFill[source] = 0;
    }
    waitingPool[head].symbols[waitingFill[source]++] = symbol;
  }
  // Pending symbols left with one undecoded neighbour: the first
  // rippleCount entries; room for every pending symbol, as each enters once.
  std::vector<uint32_t> ripple;
  uint32_t rippleCount = 0;
  // Rippling symbols by the bit length of their neighbour count, released
  // cheapest first; bit n of costLevels says byCost[n] has any.
  std::vector<uint32_t> byCost[16];
  uint32_t costLevels = 0;
  std::vector<uint8_t> decoded;  // 1 once a source stands in the block

  // The list of the symbol with this seed: the process's, or drawn here
  // when the process keeps no more for k. Null when out of memory.
  const uint16_t* listOf(uint16_t seed);

  // A buffer of symbolSize bytes for a pending symbol; null when out of
  // memory.
  uint8_t* takeBuffer();
  void retire(Pending& p) { spare_.push_back(p.data); }
  // Gives every symbol buffer back (the block stands, or is abandoned).
  void releaseSymbols();

 private:
  // Lists drawn for this block alone.
  SourceBits chosen_;
  std::vector<uint32_t> drawn_;
  ListStore ownLists_{1024};
  std::vector<uint8_t*> slabs_;
  std::vector<uint8_t*> spare_;
  uint32_t slabUsed_ = 0;  // buffers handed out of the newest slab
};

class decoder {
 public:
  decoder() = default;
  virtual ~decoder() = default;

  // k must be at least 1.
  std::unique_ptr<decoding_info> create_decoding_info(uint32_t frame, uint32_t length, uint8_t* block,
                                                      uint32_t symbolSize);
  // One received code symbol: its seed and the packet that carries it
  // (headerLength bytes in front of the symbol). A symbol with one undecoded
  // neighbour decodes it straight from the packet; one with more is copied
  // to wait. True when the block has just become complete; false also when
  // no buffer could be allocated.
  bool add_symbol(decoding_info& state, uint16_t seed, const uint8_t* packet, uint32_t headerLength,
                  uint32_t symbolSize);
  void process_ripple(decoding_info& state, uint32_t symbolSize);

 private:
  // Source i becomes data XOR its other (decoded) neighbours; the symbols
  // waiting on it lose a neighbour.
  void release(decoding_info& state, uint32_t i, const uint8_t* data, const uint16_t* list);
  std::vector<const uint8_t*> sources_;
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
