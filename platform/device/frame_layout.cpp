/*
 * Computes the sizes of a raw video frame in packed form and in a padded frame buffer, and copies
 * the one into the other. The line length and chroma line count feed both the size calculations
 * and the copy, so the three agree on where each plane starts. The copy does not check the layout
 * itself: callers need valid() to hold first, and both memory areas to have the computed sizes.
 */
#include "frame_layout.h"

#include <cstring>

namespace Device {

// Rounds up to whole words: a width of 4 takes two words, 8 bytes.
uint32_t FrameLayout::lineBytes() const
{
    // Three 10-bit samples in every 32-bit word.
    return format == Format::NV16_10LE32 ? (width + 2) / 3 * 4 : width;
}

uint32_t FrameLayout::chromaLines() const
{
    return format == Format::NV12 ? height / 2 : height;
}

size_t FrameLayout::packedSize() const
{
    // Widened before multiplying, so the product is not cut to 32 bits.
    return size_t(lineBytes()) * (height + chromaLines());
}

size_t FrameLayout::bufferSize() const
{
    const uint32_t chromaPlane = format == Format::NV12 ? planeLines / 2 : planeLines;
    return size_t(stride) * (planeLines + chromaPlane);
}

bool FrameLayout::valid() const
{
    return width > 0 && height > 0 && lineBytes() <= stride && height <= planeLines
        && (!planarChroma || (format != Format::NV16_10LE32 && width % 2 == 0));
}

void FrameLayout::toBuffer(const uint8_t* packed, uint8_t* buffer) const
{
    const uint32_t line = lineBytes();
    // Clears the padding too, so it has to come before the plane copies.
    memset(buffer, 0, bufferSize());
    for (uint32_t y = 0; y < height; ++y)
        memcpy(buffer + size_t(y) * stride, packed + size_t(y) * line, line);
    const uint8_t* chroma = packed + size_t(height) * line;
    uint8_t* chromaBuffer = buffer + size_t(planeLines) * stride;
    if (!planarChroma) {
        for (uint32_t y = 0; y < chromaLines(); ++y)
            memcpy(chromaBuffer + size_t(y) * stride, chroma + size_t(y) * line, line);
        return;
    }
    const size_t half = line / 2;
    const uint8_t* u = chroma;
    // V starts after all the U lines, each half a luma line long.
    const uint8_t* v = chroma + half * chromaLines();
    for (uint32_t y = 0; y < chromaLines(); ++y) {
        uint8_t* out = chromaBuffer + size_t(y) * stride;
        for (size_t x = 0; x < half; ++x) {
            out[2 * x] = u[y * half + x];
            out[2 * x + 1] = v[y * half + x];
        }
    }
}

// An unknown name leaves the caller's format untouched.
bool parseFormat(const std::string& name, FrameLayout::Format& format)
{
    if (name == "nv12")
        format = FrameLayout::Format::NV12;
    else if (name == "nv16")
        format = FrameLayout::Format::NV16;
    else if (name == "nv16_10le32")
        format = FrameLayout::Format::NV16_10LE32;
    else
        return false;
    return true;
}

} // namespace Device
