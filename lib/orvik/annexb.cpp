#include "orvik/annexb.h"

#include <cstring>

namespace {

// The index of the first 00 00 01 at or after `from`, or `size`.
size_t findThreeByteCode(const uint8_t* data, size_t size, size_t from)
{
    size_t at = from;
    while (size >= 3 && at <= size - 3) {
        const void* found = memchr(data + at + 2, 1, size - at - 2);
        if (!found)
            return size;
        const size_t one = static_cast<const uint8_t*>(found) - data;
        if (one >= at + 2 && data[one - 1] == 0 && data[one - 2] == 0)
            return one - 2;
        at = one - 1;
    }
    return size;
}

} // namespace

size_t annexBStartCodeLength(const uint8_t* unit, size_t size)
{
    if (size >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1)
        return 3;
    if (size >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1)
        return 4;
    return 0;
}

StatusT forEachAnnexBNalUnit(const uint8_t* data, size_t size, const NalUnitCallback& callback)
{
    if (!data || annexBStartCodeLength(data, size) == 0)
        return STATUS_NOT_FOUND;
    size_t start = 0;
    while (start < size) {
        const size_t codeLength = annexBStartCodeLength(data + start, size - start);
        // Behind the code of the next unit: the search starts past its 01.
        size_t next = findThreeByteCode(data, size, start + codeLength);
        size_t end = next;
        // A zero in front of 00 00 01 makes the four-byte form, which
        // belongs to the next unit; further zeros trail this one.
        if (next < size && next > start + codeLength && data[next - 1] == 0) {
            --next;
            end = next;
        }
        if (end > start + codeLength) {
            if (callback(data + start, end - start) == STATUS_NOTHING_TO_DO)
                break;
        }
        start = next;
    }
    return STATUS_OK;
}

unsigned h264NalUnitType(const uint8_t* unit, size_t size)
{
    const size_t header = annexBStartCodeLength(unit, size);
    if (header == 0 || size <= header)
        return 0;
    return unit[header] & 0x1f;
}

unsigned h265NalUnitType(const uint8_t* unit, size_t size)
{
    const size_t header = annexBStartCodeLength(unit, size);
    if (header == 0 || size <= header + 1)
        return 0;
    return (unit[header] >> 1) & 0x3f;
}
