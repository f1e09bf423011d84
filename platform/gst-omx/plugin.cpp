// The hardware codec elements of the device, registered with rank none:
// pipelines make them by name only, never by auto-plugging.

#include <gst/gst.h>

#include "omx_video_dec.h"
#include "omx_video_enc.h"

#define PACKAGE "veltra-omx"

static gboolean pluginInit(GstPlugin* plugin)
{
    return gst_element_register(plugin, "omxh264enc", GST_RANK_NONE, VeltraOmx::h264EncoderType())
        && gst_element_register(plugin, "omxh265enc", GST_RANK_NONE, VeltraOmx::h265EncoderType())
        && gst_element_register(plugin, "omxh264dec", GST_RANK_NONE, VeltraOmx::h264DecoderType())
        && gst_element_register(plugin, "omxh265dec", GST_RANK_NONE, VeltraOmx::h265DecoderType());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, veltraomx,
                  "Hardware video codec elements over the software codecs", pluginInit, "1.0", "LGPL", "veltra",
                  "https://veltra.invalid/")
