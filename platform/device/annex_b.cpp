/*
 * Adds an encoded unit to a byte stream in start-code form: appendAnnexB looks at the bytes to
 * tell which form the unit has, and rewrites it only when its lengths lead exactly to its end.
 */
#include "annex_b.h"

namespace Device {

namespace {

bool startsWithStartCode(const uint8_t* data, size_t size)
{
    return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1)
        || (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

uint32_t bigEndian32(const uint8_t* data)
{
    return uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
}

// True when four-byte lengths walk the unit exactly, each NAL unit
// non-empty with its forbidden bit clear.
bool lengthPrefixed(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        // Four length bytes and at least one of content, so data[at + 4] below can be read.
        if (size - at < 5)
            return false;
        const uint32_t length = bigEndian32(data + at);
        if (length == 0 || length > size - at - 4 || (data[at + 4] & 0x80))
            return false;
        at += 4 + length;
    }
    return size > 0;
}

} // namespace

void appendAnnexB(std::vector<uint8_t>& stream, const uint8_t* unit, size_t size)
{
    // Start codes are tested first because they also read as lengths: 00 00 00 01 is 1, and 00 00
    // 01 xx is 256 to 511.
    if (startsWithStartCode(unit, size) || !lengthPrefixed(unit, size)) {
        stream.insert(stream.end(), unit, unit + size);
        return;
    }
    static const uint8_t kStartCode[] = {0, 0, 0, 1};
    size_t at = 0;
    while (at < size) {
        // lengthPrefixed has walked these same lengths, so none runs past the unit.
        const uint32_t length = bigEndian32(unit + at);
        stream.insert(stream.end(), kStartCode, kStartCode + 4);
        stream.insert(stream.end(), unit + at + 4, unit + at + 4 + length);
        at += 4 + length;
    }
}

} // namespace Device
