#pragma once

#include <memory>

#include "gst_pipeline/pipeline_config.h"

// A new encoder record with what the recording and streaming builders share:
// codec, preset, GOP (also the intra-frame interval), the prefetch decision,
// quality target 20 and the high tier; every other field zero.
std::unique_ptr<CodecConfig> newEncoderConfig(const PipelineConfig& config, CodecConfig::Codec codec,
                                              QualityPreset preset, uint32_t gopLength);
