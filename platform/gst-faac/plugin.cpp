// The device's AAC encoder element "faac", registered with rank none:
// pipelines make it by name only, never by auto-plugging.

#include <gst/gst.h>

#include "aac_encoder.h"

#define PACKAGE "veltra-faac"

static gboolean pluginInit(GstPlugin* plugin)
{
    return gst_element_register(plugin, "faac", GST_RANK_NONE, VeltraFaac::aacEncoderType());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, veltrafaac, "AAC encoder element over the software encoder",
                  pluginInit, "1.0", "LGPL", "veltra", "https://veltra.invalid/")
