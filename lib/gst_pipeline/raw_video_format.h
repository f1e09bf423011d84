#pragma once

#include <cstdint>
#include <gst/video/video-format.h>

// GStreamer's raw format of a co-processor buffer format (NV12, NV16,
// NV16_10LE32); GST_VIDEO_FORMAT_UNKNOWN for any other byte.
GstVideoFormat videoFormatOf(uint8_t bufferFormat);
