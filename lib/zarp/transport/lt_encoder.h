// The LT fountain-code encoder: a block of L bytes is cut into k source
// symbols and n = round(k x factor) code symbols are made, each the XOR of a
// pseudo-random set of sources named by its 16-bit seed. Every code symbol
// leaves as one packet: the caller's header (its last two bytes replaced by
// the symbol index), k and the seed, then the payload.
//
//   seagull_encoder_api* api = seagull_encoder_api_create();
//   SeagullEncodeResult r = seagull_encoder_api_encode(api, block, length, header, 8);
//   for (uint8_t* p : r.packets) send(p, r.packetLength);
//   seagull_encoder_api_free_result(r);
//   seagull_encoder_api_release(api);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zarp/transport/lt_seed_table.h"
#include "zarp/transport/lt_symbol.h"
#include "zarp/transport/lt_tables.h"

namespace zarp {

struct SeagullEncodeResult {
  // One pointer per code symbol, in the order made; each points into its
  // symbol's buffer and lives as long as the symbols.
  std::vector<uint8_t*> packets;
  uint32_t packetLength = 0;
  float factor = 0.0f;
  std::vector<std::unique_ptr<symbol>> symbols;
};

// The encoder core: two generators and the process's distributions for k.
class encoder {
 public:
  explicit encoder(uint32_t seed) : seedGenerator_(seed) {}
  virtual ~encoder() = default;

  // Distribution and neighbour range for k (k >= 1), built once per process.
  const LtTables& tables(uint32_t k);
  const robust_soliton_distribution& degrees(uint32_t k);
  const consistent_uniform_int_distribution& range(uint32_t k);

  // The next code symbol of a block (k sources of symbolSize bytes, the last
  // lastLength bytes long).
  std::unique_ptr<symbol> generateSymbol(const uint8_t* block, uint32_t k, uint32_t symbolSize, uint32_t lastLength,
                                         uint32_t packetHeaderLength);

 private:
  Mt19937 seedGenerator_;
  std::shared_ptr<const LtTables> tables_;
  SourceBits visited_;
  std::vector<uint32_t> neighbours_;
};

// Encodes one block with a given factor and block seed; an empty block gives
// an empty result (with a line on standard output, as the protocol's
// encoder reports it).
SeagullEncodeResult encodeBlock(const uint8_t* block, uint32_t length, const uint8_t* header, uint32_t headerLength,
                                FecPlan plan);

struct seagull_encoder_api {
  uint32_t symbolSize = 1024;
  // Encodes with the factor and seed of fecPlan for the block's k, as the
  // process's connection mode sets them.
  SeagullEncodeResult encode(const uint8_t* block, uint32_t length, const uint8_t* header, uint32_t headerLength);
};

seagull_encoder_api* seagull_encoder_api_create();
SeagullEncodeResult seagull_encoder_api_encode(seagull_encoder_api* api, const uint8_t* block, uint32_t length,
                                               const uint8_t* header, uint32_t headerLength);
void seagull_encoder_api_free_result(SeagullEncodeResult& result);
void seagull_encoder_api_release(seagull_encoder_api* api);

}  // namespace zarp
