/*
 * Reads the fixed header of compressed frames, classifies FourCCs and works out how many bytes an
 * uncompressed frame takes. The functions share no state. isKeyFrame and extraDataFirst both go
 * through readPacketHeader, so bytes too short for a header, or starting with another header size,
 * count as no key frame and are not rearranged.
 */
#include "packet.h"

#include <algorithm>
#include <cstring>

#include "Processing.NDI.Lib.h"

namespace Ndi {

namespace {

uint32_t u32At(const uint8_t* bytes, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

int64_t i64At(const uint8_t* bytes, size_t offset)
{
    int64_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

} // namespace

bool readPacketHeader(const uint8_t* bytes, size_t size, PacketHeader& header)
{
    if (size < kPacketHeaderSize || u32At(bytes, 0) != kPacketHeaderSize)
        return false;
    // Fields are read at their own offsets because the struct can be padded to 48 bytes, while the
    // header in the stream takes 44.
    header.headerSize = u32At(bytes, 0);
    header.fourcc = u32At(bytes, 4);
    header.pts = i64At(bytes, 8);
    header.dts = i64At(bytes, 16);
    header.reserved = static_cast<uint64_t>(i64At(bytes, 24));
    header.flags = u32At(bytes, 32);
    header.dataSize = u32At(bytes, 36);
    header.extraSize = u32At(bytes, 40);
    return true;
}

void extraDataFirst(uint8_t* bytes, size_t size)
{
    PacketHeader header;
    // Widening dataSize to size_t keeps the sum from wrapping at 32 bits. With 100 data and 20
    // extra bytes, size must be exactly 164.
    if (!readPacketHeader(bytes, size, header) || header.extraSize == 0
        || size != kPacketHeaderSize + size_t{header.dataSize} + header.extraSize)
        return;
    uint8_t* data = bytes + kPacketHeaderSize;
    // The header stays unchanged, so a second call on the same frame would rotate again and spoil
    // the order.
    std::rotate(data, data + header.dataSize, bytes + size);
}

bool isCompressedVideo(uint32_t fourcc)
{
    return fourcc == NDIlib_FourCC_video_type_H264_high || fourcc == NDIlib_FourCC_video_type_h264_low
        || fourcc == NDIlib_FourCC_video_type_HEVC_high || fourcc == NDIlib_FourCC_video_type_hevc_low;
}

bool isLowBandwidthVideo(uint32_t fourcc)
{
    return fourcc == NDIlib_FourCC_video_type_h264_low || fourcc == NDIlib_FourCC_video_type_hevc_low;
}

bool isKeyFrame(const uint8_t* bytes, size_t size)
{
    PacketHeader header;
    return readPacketHeader(bytes, size, header) && (header.flags & 1);
}

size_t rawVideoSize(uint32_t fourcc, int xres, int yres, int lineStride)
{
    if (xres <= 0 || yres <= 0 || lineStride <= 0)
        return 0;
    const size_t lines = static_cast<size_t>(yres);
    const size_t stride = static_cast<size_t>(lineStride);
    const size_t width = static_cast<size_t>(xres);
    // One byte per pixel fits the luma plane of the 4:2:0 formats. Unknown FourCCs keep it too and
    // end at 0 in the second switch.
    size_t pixelBytes = 1;
    switch (fourcc) {
    case NDIlib_FourCC_video_type_UYVY:
    case NDIlib_FourCC_video_type_UYVA:
    case NDIlib_FourCC_video_type_P216:
        pixelBytes = 2;
        break;
    case NDIlib_FourCC_video_type_BGRA:
    case NDIlib_FourCC_video_type_BGRX:
    case NDIlib_FourCC_video_type_RGBA:
    case NDIlib_FourCC_video_type_RGBX:
        pixelBytes = 4;
        break;
    default:
        break;
    }
    if (stride < width * pixelBytes)
        return 0; // a line would reach into the next one
    switch (fourcc) {
    case NDIlib_FourCC_video_type_UYVY:
    case NDIlib_FourCC_video_type_BGRA:
    case NDIlib_FourCC_video_type_BGRX:
    case NDIlib_FourCC_video_type_RGBA:
    case NDIlib_FourCC_video_type_RGBX:
        return stride * lines;
    case NDIlib_FourCC_video_type_UYVA: // then a full-size alpha plane
        return stride * lines + width * lines;
    case NDIlib_FourCC_video_type_P216: // then an interleaved chroma plane of the same size
        return 2 * stride * lines;
    case NDIlib_FourCC_video_type_YV12:
    case NDIlib_FourCC_video_type_I420:
    // Rounding up gives an odd last line its chroma: stride 8 with 5 lines is 40 + 8 * 3 = 64
    // bytes.
    case NDIlib_FourCC_video_type_NV12: // then chroma of half the luma plane
        return stride * lines + stride * ((lines + 1) / 2);
    default:
        return 0;
    }
}

} // namespace Ndi
