#pragma once

#include <cstdint>

#include "common/video_format.h"
#include "gst_pipeline/codec_config.h"

// The tables behind the codec configuration builders. The level, prefetch
// and preset-bitrate decisions are PipelineConfig members (they read its
// frame size and rate); the rest are here.

// A frame rate as whole frames per second, the way GOP lengths and bitrate
// budgets count it (23.976 as 24); 0 for an unsupported code.
uint32_t codecFramesPerSecond(FrameRate rate);

// A frame rate as the exact fraction of encoded-stream caps (24000/1000,
// 24000/1001 ...); 0/1000 for an unsupported code.
struct CapsFrameRate {
    int numerator;
    int denominator;
};
CapsFrameRate capsFrameRate(FrameRate rate);

// The caps profile name for a buffer format, codec, profile and GOP length
// (a GOP of 1 picks the intra variants). A static text.
const char* codecProfileName(uint8_t bufferFormat, CodecConfig::Codec codec, CodecConfig::Profile profile,
                             uint32_t gopLength);
