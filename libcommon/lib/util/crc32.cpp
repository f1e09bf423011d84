/*
 * Computes CRC-32 a byte at a time from a 256-entry table built at compile time. crc32 complements
 * the register before and after crc32Update, so a result can be passed back in to continue with
 * the next part.
 */
#include "util/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du, "CRC-32 table");

} // namespace

uint32_t crc32Update(uint32_t reg, const void* data, uint32_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i)
        reg = kTable[(reg ^ bytes[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

uint32_t crc32(uint32_t crc, const void* data, uint32_t length)
{
    // With length 0 the two complements cancel out and crc comes back unchanged.
    return ~crc32Update(~crc, data, length);
}
