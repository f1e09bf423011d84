#pragma once

// "omxh264enc" and "omxh265enc": bins that take the hardware encoder's
// properties and encode with x264 or x265. Raw NV12, NV16 and their 10-bit
// packed forms go in; the stream comes out in the NAL header form,
// profile, level and tier that downstream asks for.
//
// What the software encoders honour: target bitrate (live), constant
// quantiser when rate control is disabled, GOP length (a change while
// running forces a key frame at once), B-frames, slices per picture,
// entropy coding, QP limits, CPB size as the VBV buffer, the NAL header
// form. Every other property is kept and reported back unchanged.

#include <gst/gst.h>

namespace VeltraOmx {

GType h264EncoderType();
GType h265EncoderType();

} // namespace VeltraOmx
