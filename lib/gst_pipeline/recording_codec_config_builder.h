#pragma once

#include <cstdint>
#include <memory>

#include "gst_pipeline/pipeline_config.h"

// The encoder settings for recording to disk, by quality preset. The
// requested bitrate (kbit/s, 0 for none) only counts for CLQ. Empty for an
// unsupported frame rate (logged).
std::unique_ptr<CodecConfig> buildRecordingCodecConfig(const PipelineConfig& config, CodecConfig::Codec codec,
                                                       QualityPreset preset, uint16_t requestedBitrate);
