#pragma once

// The first element inside the encoder bins. The hardware encoder takes
// interlaced video as alternate fields, one field a buffer; the software
// encoders take whole interlaced frames. This element weaves each top field
// with the bottom field after it into one interleaved frame (top field
// first, the top field's timestamp and metadata, both durations). A field
// without its partner is dropped. Progressive video passes unchanged.

#include <gst/gst.h>

namespace VeltraOmx {

// A new field weaver (floating reference).
GstElement* makeFieldWeave(const char* name);

} // namespace VeltraOmx
