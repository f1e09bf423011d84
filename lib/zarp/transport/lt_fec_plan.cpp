/*
 * Picks the redundancy factor and block seed for k sources: fixed steps by k in the default mode,
 * otherwise a factor from fecValue, with the seed looked up in the table for that factor.
 */
#include "zarp/transport/lt_seed_table.h"

namespace zarp {
namespace {

uint32_t lookup(const SeedSubTable& table, uint32_t k) {
  // Entry 0 belongs to k = 1; a k of 0 or past either bound gets the default seed.
  if (k >= 1 && k <= table.lookupMax && k <= table.size) return table.seeds[k - 1];
  return kDefaultBlockSeed;
}

}  // namespace

FecPlan fecPlan(uint32_t k, bool localTransmit, double fecValue) {
  if (!localTransmit || fecValue == 0.0) {
    if (k == 1) return {10.0f, lookup(kSeedsFactor10, k)};
    if (k <= 10) return {5.0f, lookup(kSeedsFactor5, k)};
    if (k <= 20) return {3.0f, lookup(kSeedsFactor3, k)};
    if (k <= 1999) return {2.0f, lookup(kSeedsFactor2, k)};
    return {2.0f, kDefaultBlockSeed};
  }
  if (k == 1) return {20.0f, kDefaultBlockSeed};
  // The tripled factor is formed in double, then rounded to float.
  float factor = k <= 10 ? float(fecValue * 3) : float(fecValue);
  if (k > 1999) return {factor, kDefaultBlockSeed};
  if (factor == 1.3f) return {factor, lookup(kSeedsFactor1_3, k)};
  if (factor == 1.5f || factor == 1.7f) return {factor, lookup(kSeedsFactor1_5And1_7, k)};
  if (factor == 2.0f) return {factor, lookup(kSeedsFactor2, k)};
  if (factor == 3.0f) return {factor, lookup(kSeedsFactor3, k)};
  if (factor == 3.5f && k <= 830) return {factor, lookup(kSeedsFactor3_5, k)};
  if (factor == 5.0f && k <= 86) return {factor, lookup(kSeedsFactor5, k)};
  if (factor == 10.0f && k <= 10) return {factor, lookup(kSeedsFactor10, k)};
  return {factor, kDefaultBlockSeed};
}

}  // namespace zarp
