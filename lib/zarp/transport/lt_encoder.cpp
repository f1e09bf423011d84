/*
 * Turns a block into ready-to-send packets, one per code symbol. encodeBlock sizes the block, then
 * calls generateSymbol in a loop on a single encoder, whose seed generator starts from the plan's
 * seed and moves on by one output per symbol, so the same input and plan give the same packets.
 * Each payload is built behind room left for the headers, which encodeBlock fills in afterwards in
 * the same buffer.
 */
#include "zarp/transport/lt_encoder.h"

#include <cstdio>
#include <cstring>

#include "zarp/transport/run_flags.h"

namespace zarp {

const LtTables& encoder::tables(uint32_t k) {
  // tables_ keeps the returned tables alive until a call with another k replaces them.
  if (!tables_ || tables_->range.b() != k) tables_ = ltTables(k);
  return *tables_;
}

const robust_soliton_distribution& encoder::degrees(uint32_t k) { return tables(k).degrees; }

const consistent_uniform_int_distribution& encoder::range(uint32_t k) { return tables(k).range; }

std::unique_ptr<symbol> encoder::generateSymbol(const uint8_t* block, uint32_t k, uint32_t symbolSize,
                                                uint32_t lastLength, uint32_t packetHeaderLength) {
  auto s = std::make_unique<symbol>(symbolSize, packetHeaderLength);
  if (!s->valid()) return nullptr;
  s->seed = uint16_t(seedGenerator_());
  s->k = k;
  visited_.resize(k + 1);
  const LtTables& t = tables(k);
  s->degree = drawSymbol(s->seed, t.degrees, t.range, visited_, neighbours_);
  uint8_t* payload = s->payload();
  bool first = true;
  for (uint32_t j : neighbours_) {
    const uint8_t* source = block + size_t(j - 1) * symbolSize;
    // Only the last source's real bytes are read, since the block may end there; they are combined
    // as if zeros followed.
    uint32_t length = j == k ? lastLength : symbolSize;
    if (first) {
      std::memcpy(payload, source, length);
      first = false;
    } else {
      xorUnits(payload, source, length);
    }
  }
  return s;
}

SeagullEncodeResult encodeBlock(const uint8_t* block, uint32_t length, const uint8_t* header, uint32_t headerLength,
                                FecPlan plan) {
  SeagullEncodeResult result;
  uint32_t size = symbolSizeFor(length);
  uint32_t k = (length + size - 1) / size;
  // The index overwrites the header's last two bytes, and k must fit 16 bits on the wire.
  if (k == 0 || k > 65535 || headerLength < 2) {
    // A block with no source symbol has no neighbour range.
    std::fputs("zarp.throw.error.consistent_uniform_int_distribution", stdout);
    return result;
  }
  // For 2500 bytes, size is 1024, k is 3 and last is 452; for 2048 the remainder is 0, so last is
  // a full 1024.
  uint32_t last = length % size ? length % size : size;
  encoder core(plan.seed);
  uint32_t n = codeSymbolCount(k, plan.factor);
  if (n > 65536) n = 65536;  // the symbol index has 16 bits
  uint32_t packetHeader = headerLength + 4;
  result.symbols.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto s = core.generateSymbol(block, k, size, last, packetHeader);
    if (!s) return SeagullEncodeResult{};
    uint8_t* p = s->packet();
    std::memcpy(p, header, headerLength);
    // Must follow the memcpy, which would otherwise overwrite the index; high byte first.
    p[headerLength - 2] = uint8_t(i >> 8);
    p[headerLength - 1] = uint8_t(i);
    p[headerLength] = uint8_t(k >> 8);
    p[headerLength + 1] = uint8_t(k);
    p[headerLength + 2] = uint8_t(s->seed >> 8);
    p[headerLength + 3] = uint8_t(s->seed);
    result.packets.push_back(p);
    // Moving the unique_ptr leaves the symbol where it is, so p stays valid.
    result.symbols.push_back(std::move(s));
  }
  result.packetLength = size + packetHeader;
  result.factor = plan.factor;
  return result;
}

SeagullEncodeResult seagull_encoder_api::encode(const uint8_t* block, uint32_t length, const uint8_t* header,
                                                uint32_t headerLength) {
  symbolSize = symbolSizeFor(length);
  uint32_t k = (length + symbolSize - 1) / symbolSize;
  return encodeBlock(block, length, header, headerLength, fecPlan(k, zarpLocalTx.load(), localTxFecValue.load()));
}

seagull_encoder_api* seagull_encoder_api_create() { return new seagull_encoder_api(); }

SeagullEncodeResult seagull_encoder_api_encode(seagull_encoder_api* api, const uint8_t* block, uint32_t length,
                                               const uint8_t* header, uint32_t headerLength) {
  return api->encode(block, length, header, headerLength);
}

void seagull_encoder_api_free_result(SeagullEncodeResult& result) {
  // Cleared first, as these pointers lead into the symbols' buffers.
  result.packets.clear();
  result.symbols.clear();
}

void seagull_encoder_api_release(seagull_encoder_api* api) { delete api; }

}  // namespace zarp
