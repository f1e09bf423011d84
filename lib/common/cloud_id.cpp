/*
 * Converts ids between 32-bit words and hyphenated hexadecimal text, the first word giving the
 * leftmost digits. Formatting inserts hyphens from a fixed table, which is also handed out packed
 * into one word; parsing drops hyphens wherever they stand.
 */
#include "common/cloud_id.h"

#include <cstdio>

#include "util/log.h"

namespace CloudUpload {

namespace {

// Offsets in the finished text, so each counts the hyphens before it and the order must stay
// ascending: 13 is 8 digits, a hyphen and 4 digits.
constexpr size_t kHyphenPositions[] = {8, 13, 18, 23};

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string cloudIdToString(const uint32_t* words, size_t count)
{
    bool any = false;
    for (size_t i = 0; i < count; ++i)
        any = any || words[i] != 0;
    if (!any)
        return {};
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char digits[9];
        snprintf(digits, sizeof digits, "%08x", words[i]);
        text += digits;
    }
    for (size_t position : kHyphenPositions) {
        // Two words give 16 digits; three hyphens make that 19, so position 23 is refused.
        if (text.size() < position) {
            LOG_ERROR << "Invalid hyphen position: " << position;
            return {};
        }
        text.insert(position, 1, '-');
    }
    return text;
}

StatusT parseCloudId(std::string_view text, uint32_t* words, size_t count)
{
    std::string digits;
    for (char c : text)
        if (c != '-')
            digits += c;
    if (digits.size() != 8 * count) {
        LOG_ERROR << "Invalid id " << digits;
        return STATUS_INVALID_PARAMETER;
    }
    for (char c : digits) {
        if (digitValue(c) < 0) {
            LOG_ERROR << "Invalid characters in " << text;
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Starts only after both checks, so digitValue cannot return -1 here.
    for (size_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        for (size_t d = 0; d < 8; ++d)
            word = (word << 4) | static_cast<uint32_t>(digitValue(digits[8 * i + d]));
        words[i] = word;
    }
    return STATUS_OK;
}

void cloudIdHyphenPositions(uint32_t& out)
{
    out = 0;
    for (size_t i = 0; i < 4; ++i)
        out |= static_cast<uint32_t>(kHyphenPositions[i]) << (8 * i);
}

} // namespace CloudUpload
