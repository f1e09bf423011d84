#pragma once

#include <cstdint>

// The buffer formats that the co-processor delivers (the low byte of a
// PackedVideoFormat; its bit fields are described with VideoMode).
enum class BufferFormat : uint8_t {
    NV16 = 3, // YCbCr 4:2:2 8 bits
    NV12 = 19, // YCbCr 4:2:0 8 bits
    NV16_10LE32 = 35, // YCbCr 4:2:2 10 bits
};

// The input video format as the one 32-bit word in which the co-processor
// exchanges it: bits 0-7 buffer format, 8-17 width / 8, 18-26 height / 8,
// 27-29 a field carried unchanged, 30 interlaced, 31 zero.
//
// Three whole words stand for sizes that are not multiples of 8; width()
// and height() give their real sizes.
struct PackedVideoFormat {
    static constexpr uint32_t kSize500x100 = 0x00303E0A;
    static constexpr uint32_t kSize100x500 = 0x20F80C0A;
    static constexpr uint32_t kHeight170 = 0x2054870A;

    uint32_t word = 0;

    constexpr PackedVideoFormat() = default;
    constexpr explicit PackedVideoFormat(uint32_t value)
        : word(value)
    { }

    constexpr uint32_t width() const
    {
        if (word == kSize500x100)
            return 500;
        if (word == kSize100x500)
            return 100;
        return ((word >> 8) & 0x3FF) * 8;
    }
    constexpr uint32_t height() const
    {
        if (word == kSize500x100)
            return 100;
        if (word == kSize100x500)
            return 500;
        if (word == kHeight170)
            return 170;
        return ((word >> 18) & 0x1FF) * 8;
    }
    constexpr bool interlaced() const { return (word >> 30) & 1; }
    constexpr uint8_t bufferFormat() const { return word & 0xFF; }

    // The same format at another frame size: buffer format, bits 27-29 and the
    // interlace bit kept, bit 31 cleared.
    constexpr PackedVideoFormat withSize(uint32_t frameWidth, uint32_t frameHeight) const
    {
        return PackedVideoFormat((word & 0x780000FF) | (((frameWidth / 8) & 0x3FF) << 8)
                                 | (((frameHeight / 8) & 0x1FF) << 18));
    }

    // The same format with another buffer format (the low byte); bit 31
    // cleared.
    constexpr PackedVideoFormat withBufferFormat(uint8_t format) const
    {
        return PackedVideoFormat((word & 0x7FFFFF00) | format);
    }
    constexpr PackedVideoFormat withBufferFormat(BufferFormat format) const
    {
        return withBufferFormat(static_cast<uint8_t>(format));
    }
    // The same format, interlaced or progressive.
    constexpr PackedVideoFormat withInterlaced(bool interlaced) const
    {
        return PackedVideoFormat((word & ~(1u << 30)) | (interlaced ? 1u << 30 : 0u));
    }

    friend constexpr bool operator==(PackedVideoFormat a, PackedVideoFormat b) { return a.word == b.word; }
    friend constexpr bool operator!=(PackedVideoFormat a, PackedVideoFormat b) { return a.word != b.word; }
};
