#pragma once

// What the codec bins share in building themselves.

#include <gst/gst.h>

namespace VeltraOmx {

enum class Codec { H264, H265 };

// Makes an element and adds it to the bin; null (logged) when the factory
// is missing, so that the bin can refuse to start instead of crashing.
GstElement* addChild(GstBin* bin, const char* factory, const char* name);

// Adds the bin's always pad of the template name, a ghost of the target's pad
// of the same name (or without a target when there is none).
void addGhostPad(GstElement* bin, GstElement* target, const char* name);

// Adds always pads "sink" and "src" with these caps to an element class.
void addPadTemplates(GstElementClass* klass, const char* sinkCaps, const char* srcCaps);

} // namespace VeltraOmx
