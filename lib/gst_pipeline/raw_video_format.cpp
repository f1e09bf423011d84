/*
 * Maps the byte by a switch without a default, so a byte that matches no case reaches the final
 * return.
 */
#include "gst_pipeline/raw_video_format.h"

#include "gst_pipeline/packed_video_format.h"

GstVideoFormat videoFormatOf(uint8_t bufferFormat)
{
    switch (static_cast<BufferFormat>(bufferFormat)) {
    case BufferFormat::NV12:
        return GST_VIDEO_FORMAT_NV12;
    case BufferFormat::NV16_10LE32:
        return GST_VIDEO_FORMAT_NV16_10LE32;
    case BufferFormat::NV16:
        return GST_VIDEO_FORMAT_NV16;
    }
    return GST_VIDEO_FORMAT_UNKNOWN;
}
