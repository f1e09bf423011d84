#pragma once

#include "gst_pipeline/pipeline_config.h"

// A configuration of the given buffer format, frame size and frame rate.
inline PipelineConfig formatConfig(uint8_t bufferFormat, uint32_t width, uint32_t height,
                                   FrameRate rate = FrameRate::Fps30)
{
    PipelineConfig config;
    config.mVideoFormat = PackedVideoFormat(bufferFormat).withSize(width, height);
    config.mFrameRate = rate;
    return config;
}

// A configuration holding one of the whole words with a fixed size.
inline PipelineConfig wordConfig(uint32_t word, FrameRate rate = FrameRate::Fps30)
{
    PipelineConfig config;
    config.mVideoFormat = PackedVideoFormat(word);
    config.mFrameRate = rate;
    return config;
}
