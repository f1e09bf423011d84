#pragma once

#include <gst/gst.h>

#include "gst_pipeline/pipeline_config.h"

// The caps of the encoded H.264/H.265 stream that the configuration
// describes; a new reference for the caller, or null without a codec
// configuration.
GstCaps* makeVideoCaps(const PipelineConfig& config);
