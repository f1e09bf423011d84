/*
 * Draws sixteen bytes from the operating system and spells them as 36 lowercase characters, fixing
 * six of the bits on the way; nothing is kept between calls.
 */
#include "zarp/cloud/std_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <fstream>

namespace ZarpCloud {

namespace {

void fillRandom(unsigned char* out, size_t length)
{
    size_t done = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from done, and EINTR simply tries again.
    while (done < length) {
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No getrandom: the kernel's device gives the same source.
            std::ifstream device("/dev/urandom", std::ios::binary);
            device.read(reinterpret_cast<char*>(out + done), static_cast<std::streamsize>(length - done));
            return;
        }
    }
}

} // namespace

std::string StdUUID::generate()
{
    unsigned char bytes[16];
    fillRandom(bytes, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        unsigned char b = bytes[i];
        // Only the top bits are fixed, the rest stay random: 0xab at byte 6 becomes 0x4b, 0xff at
        // byte 8 becomes 0xbf.
        if (i == 6)
            b = static_cast<unsigned char>(0x40 | (b & 0x0f)); // version 4
        if (i == 8)
            b = static_cast<unsigned char>(0x80 | (b & 0x3f)); // variant 8, 9, a, b
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kHex[b >> 4];
        text += kHex[b & 0x0f];
    }
    return text;
}

} // namespace ZarpCloud
