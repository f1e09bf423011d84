#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "gst_pipeline/codec_config.h"
#include "util/log_rate_limit.h"
#include "util/status.h"

// Inspections of H.264/H.265 buffers in Annex B form (NAL units behind start
// codes), with GStreamer's codec parsers. Functions of the buffer, callable
// from any thread; their lines go through the caller's limiters.

// The limiters of the inspection lines of one stream, kept by whoever
// inspects its frames: a stream that waits for its key frame, or is corrupt,
// meets the same line with every frame.
struct H26xParseLogLimits {
    LogRateLimit spsFormat;
    LogRateLimit brokenSps;
    LogRateLimit noUnits;
    LogRateLimit brokenUnit;
};

// The buffer format that the stream decodes to, from its first sequence
// parameter set: 19 (8-bit 4:2:0), 3 (8-bit 4:2:2), 35 (10-bit, any chroma
// format) or 0 (anything else); or a status: STATUS_NOT_FOUND when no SPS
// can be read, STATUS_INVALID_PARAMETER for a codec other than H.264 and
// H.265, STATUS_NOT_ENOUGH_SPACE when no parser can be made.
using SpsFormatResult = std::variant<uint8_t, StatusT>;
SpsFormatResult findSpsBufferFormat(const uint8_t* data, size_t length, CodecConfig::Codec codec,
                                    H26xParseLogLimits& limits);

// The picture size that the stream decodes to, from its first sequence
// parameter set: the cropping window's (H.264) or conformance window's
// (H.265) when it has one, else the coded size; or a status as for
// findSpsBufferFormat.
struct PictureSize {
    unsigned width = 0;
    unsigned height = 0;
};
using SpsSizeResult = std::variant<PictureSize, StatusT>;
SpsSizeResult findSpsPictureSize(const uint8_t* data, size_t length, CodecConfig::Codec codec,
                                 H26xParseLogLimits& limits);

// STATUS_OK when the buffer holds an IDR or CRA picture or parameter sets
// before any non-key slice ends the search; STATUS_NOT_FOUND when it holds
// none (or has no NAL unit at all, which is logged, or the codec is neither
// H.264 nor H.265); STATUS_FAILED when a unit cannot be parsed;
// STATUS_NOT_ENOUGH_SPACE when no parser can be made.
StatusT checkKeyFrame(const uint8_t* data, size_t length, CodecConfig::Codec codec, H26xParseLogLimits& limits);
