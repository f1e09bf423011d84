#pragma once

// The 44-byte header that leads every compressed frame, and the sizes of
// uncompressed video frames by FourCC.

#include <cstddef>
#include <cstdint>

namespace Ndi {

constexpr size_t kPacketHeaderSize = 44;

struct PacketHeader {
    uint32_t headerSize;
    uint32_t fourcc;
    int64_t pts;
    int64_t dts;
    uint64_t reserved;
    uint32_t flags; // 1: key frame
    uint32_t dataSize;
    uint32_t extraSize;
};

// Reads the header at the start of bytes; false when it is not one.
bool readPacketHeader(const uint8_t* bytes, size_t size, PacketHeader& header);

// Moves the extra data (parameter sets) of a compressed frame laid out as
// header, data, extra data to just behind the header, so that a decoder fed
// from behind the header meets the parameter sets first. A frame whose
// header does not describe it is left as it is.
void extraDataFirst(uint8_t* bytes, size_t size);

bool isCompressedVideo(uint32_t fourcc);
// Lower-case FourCCs are the low-bandwidth stream.
bool isLowBandwidthVideo(uint32_t fourcc);
bool isKeyFrame(const uint8_t* bytes, size_t size);

// Bytes of an uncompressed frame (all planes), 0 for an unknown FourCC or a
// stride shorter than a line of pixels.
size_t rawVideoSize(uint32_t fourcc, int xres, int yres, int lineStride);

} // namespace Ndi
