#pragma once

// "omxh264dec" and "omxh265dec": bins that take the hardware decoder's
// properties and decode with libav. Their output is in the hardware's
// formats (NV12, NV16, NV12_10LE32, NV16_10LE32), whichever downstream asks
// for. When they start they read DEC_EXTRA_IP_BUFFERS from the environment,
// as the hardware decoder library does, and show the value in the read-only
// property "extra-input-buffers".

#include <gst/gst.h>

namespace VeltraOmx {

GType h264DecoderType();
GType h265DecoderType();

} // namespace VeltraOmx
