#pragma once

#include <cstdint>
#include <memory>

#include "gst_pipeline/pipeline_config.h"

// The codec configuration of a pipeline type: recording (types 0 and 1), a
// playback decoder, streaming (the transmit types), NDI reception or a
// receive decoder; empty for other types and when a builder fails.
// requestedBitrate is in kbit/s, 0 for none.
std::unique_ptr<CodecConfig> makeCodecConfig(const PipelineConfig& config, CodecConfig::Codec codec,
                                             QualityPreset preset, uint16_t requestedBitrate);

// The decoder settings of an NDI receiver: byte-stream NAL units.
std::unique_ptr<CodecConfig> makeNdiRxCodecConfig(CodecConfig::Codec codec);

// A copy of the configuration at another frame size with streaming encoder
// settings whose bitrate is the source's scaled by the ratio of the areas
// (at most 65535 kbit/s). Used for NDI's small preview stream.
PipelineConfig makeNdiCodecConfig(const PipelineConfig& source, uint32_t width, uint32_t height);
