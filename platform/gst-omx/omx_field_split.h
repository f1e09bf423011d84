#pragma once

// The last element inside the decoder bins. The hardware decoder gives
// interlaced video as alternate fields, one field a buffer; the software
// decoder gives whole frames. When downstream takes only alternate fields,
// this element splits each frame into its top field (the even lines, the
// frame's timestamp) and its bottom field (the odd lines, half a frame
// later). Otherwise frames pass unchanged.

#include <gst/gst.h>

namespace VeltraOmx {

// A new field splitter (floating reference).
GstElement* makeFieldSplit(const char* name);

} // namespace VeltraOmx
