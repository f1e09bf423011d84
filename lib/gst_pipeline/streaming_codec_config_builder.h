#pragma once

#include <cstdint>
#include <memory>

#include "gst_pipeline/pipeline_config.h"

// The encoder settings for a network destination, chosen by the protocol of
// the configuration's stream URL. requestedBitrate is in kbit/s, 0 for the
// default. Empty for an unsupported frame rate (logged).
std::unique_ptr<CodecConfig> buildStreamingCodecConfig(const PipelineConfig& config, CodecConfig::Codec codec,
                                                       uint16_t requestedBitrate);
