/*
 * Converts a 48-bit address between colon-separated text and a number. parse walks the text once,
 * reading a field, checking it, shifting it into the value and then acting on the character that
 * follows. A refusal logs a line that opens with the whole input and returns 0, so the result
 * alone does not tell an all-zero address from an error.
 */
#include "network/mac.h"

#include <cstdio>

#include "util/log.h"

namespace Mac {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

uint64_t parse(const char* text, size_t length)
{
    // Bounded by length, so text need not end in a null character.
    const std::string whole(text, length);
    auto head = [&]() { return "Failed to parse " + whole + " as EUI" + std::to_string(48); };
    uint64_t value = 0;
    size_t at = 0;
    for (int field = 1;; ++field) {
        // An optional minus, then the longest run of hexadecimal digits; the
        // number must fit a signed 16-bit value and be a byte.
        bool negative = false;
        if (at < length && text[at] == '-') {
            negative = true;
            ++at;
        }
        long number = 0;
        size_t digits = 0;
        bool tooLarge = false;
        while (at < length && hexDigit(text[at]) >= 0) {
            number = number * 16 + hexDigit(text[at]);
            if (number > 32768)
                tooLarge = true;
            ++at;
            ++digits;
        }
        if (negative)
            number = -number;
        // An empty field, as in "1::2", stops here with no digits, and so does an empty text. The
        // sign is applied first, so "-0" passes as 0.
        if (digits == 0 || tooLarge || number > 32767 || number < -32768 || number < 0 || number > 255) {
            LOG_ERROR << head();
            return 0;
        }
        value = (value << 8) | static_cast<uint64_t>(number);
        if (at == length) {
            // Reached only when the text ends right after a number; a colon at the end of "1:2:"
            // starts a third field, which fails for want of digits.
            if (field == 6)
                return value;
            LOG_ERROR << head() << " not enough values";
            return 0;
        }
        if (text[at] == ':') {
            if (field == 6) {
                LOG_ERROR << head() << " residue " << whole.substr(at + 1);
                return 0;
            }
            ++at;
            continue;
        }
        LOG_ERROR << head() << " at " << text[at];
        return 0;
    }
}

std::string toString(uint64_t mac)
{
    char text[18];
    // Bits above 47 are masked away; 17 characters and the null fill the buffer.
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(mac >> 40) & 0xFF, unsigned(mac >> 32) & 0xFF,
             unsigned(mac >> 24) & 0xFF, unsigned(mac >> 16) & 0xFF, unsigned(mac >> 8) & 0xFF, unsigned(mac) & 0xFF);
    return text;
}

} // namespace Mac
