#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Device {

// A raw frame as the co-processor lays it out in its frame buffers: every
// line of both planes `stride` bytes apart, the chroma plane `planeLines`
// lines after the luma; and the same frame packed line after line, as
// ffmpeg and GStreamer write raw video.
struct FrameLayout {
    enum class Format { NV12, NV16, NV16_10LE32 };

    Format format = Format::NV12;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t planeLines = 0;
    // The packed input holds the chroma as two planes, U then V (yuv420p or
    // yuv422p), which toBuffer interleaves into NV12 or NV16: not every
    // generator can write the semi-planar formats itself.
    bool planarChroma = false;

    // Bytes of one line of either plane.
    uint32_t lineBytes() const;
    uint32_t chromaLines() const;
    size_t packedSize() const;
    size_t bufferSize() const;
    // The lines fit the stride and the plane separation; planar chroma
    // only for the 8-bit formats of even width.
    bool valid() const;
    // Packed frame -> frame buffer (packedSize() into bufferSize() bytes).
    void toBuffer(const uint8_t* packed, uint8_t* buffer) const;
};

// "nv12", "nv16" or "nv16_10le32"; false for any other name.
bool parseFormat(const std::string& name, FrameLayout::Format& format);

} // namespace Device
