#pragma once

#include <ostream>
#include <string>

#include "gst_pipeline/pipeline_config.h"

// The still picture that a send pipeline shows without co-processor input:
// the PNG decoded once, scaled and converted to 1920 x 1080 NV12 and
// repeated as a live stream. The caps filter "dysrc" and the raw parser
// "dyfmt" carry the size, so a pipeline can set another one; the picture is
// scaled before them, so any PNG size negotiates. The stream ends in the
// queue "eostarget", where a pipeline sends its end of stream; withTee
// appends " ! tee name=s ! queue" for further branches.
std::string makeNoInputSourceDescription(const std::string& imageFile, bool withTee);

// "none", "PCM", "AAC", "OPUS", "MP3", "AC3", else "<unknown>".
std::ostream& operator<<(std::ostream& os, AudioCodec codec);
