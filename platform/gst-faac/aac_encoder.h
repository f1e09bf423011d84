#pragma once

#include <gst/gst.h>

namespace VeltraFaac {

// The AAC encoder element: a bin over Debian's software AAC encoder with the
// properties and output of the encoder the device ships.
GType aacEncoderType();

// The enumeration of its "rate-control" property.
GType rateControlType();

} // namespace VeltraFaac
