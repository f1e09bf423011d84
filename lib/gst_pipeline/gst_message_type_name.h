#pragma once

#include <gst/gst.h>

#include <ostream>

// The GStreamer message type's name without its prefix, in upper case:
// "EOS", "STATE_CHANGED" ... "ANY"; "<unknown>" for other values.
std::ostream& operator<<(std::ostream& os, GstMessageType type);
