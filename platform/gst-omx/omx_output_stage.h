#pragma once

// The last element inside the encoder bins. Encoded buffers pass through it
// unchanged, except that:
// - the output caps carry the profile, level, tier and colorimetry that
//   downstream asks for, also where the hardware's profile names differ from the software
//   encoder's ("main-422" is coded as Main 4:2:2 10 at 8 bits);
// - the stream format follows the NAL header form (start codes or four-byte
//   lengths);
// - when an allocator is registered as "gst-omx-enc-output-alloc", every
//   buffer leaves in memory from it, as the hardware writes its output there.

#include <gst/gst.h>

#include "omx_bin_parts.h"

namespace VeltraOmx {

// A new output stage (floating reference) for the codec.
GstElement* makeOutputStage(Codec codec, const char* name);

// The NAL header form of the output: false start codes, true four-byte
// lengths. Takes effect at the next caps negotiation.
void setOutputLengthPrefixed(GstElement* stage, bool lengthPrefixed);

// The software encoder's name for a profile that downstream asks for.
const char* softwareProfileName(Codec codec, const char* profile);

} // namespace VeltraOmx
