#pragma once

#include "gst_pipeline/codec_config.h"

// The caps texts of a codec configuration's level, tier and NAL alignment.

// "1", "1b", "1.1" ... "6.2"; codes above 19 give "5.1".
const char* levelName(CodecConfig::Level level);
// "main", "high", else "".
const char* tierName(CodecConfig::Tier tier);
// "nal" for Nal, "au" for every other value.
const char* nalAlignName(CodecConfig::NalAlign align);
// The caps "stream-format" of a codec's NAL header setting: "avc"/"hevc",
// "avc3"/"hev1", "byte-stream"; "" for another codec with the first two.
const char* streamFormatName(CodecConfig::Codec codec, CodecConfig::NalHeader header);
