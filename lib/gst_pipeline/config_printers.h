#pragma once

#include <ostream>

#include "gst_pipeline/codec_config.h"
#include "gst_pipeline/pipeline_config.h"

// The text forms of the pipeline and codec configurations and of their
// enumerations, for log lines and for zentrel's configuration file.

// "Encode", "Decode", else "<unknown>".
std::ostream& operator<<(std::ostream& os, PipelineConfig::Mode mode);
// "Capture" ... "StreamRxSRT", else "<unknown>".
std::ostream& operator<<(std::ostream& os, PipelineConfig::Type type);
// "1088Lines" for 0, "2176Lines" for any other value.
std::ostream& operator<<(std::ostream& os, PlaneSeparation separation);
// "8192", "4096", "2048", "1024", else "<unknown>".
std::ostream& operator<<(std::ostream& os, BufferStride stride);

// "h.264", "h.265", else "<unknown>".
std::ostream& operator<<(std::ostream& os, CodecConfig::Codec codec);
// "HQ" ... "JVC-IBBP"; nothing for 0 and other values.
std::ostream& operator<<(std::ostream& os, QualityPreset preset);
// "Variable", "LowLatency" ..., else "<unknown>".
std::ostream& operator<<(std::ostream& os, RateControl rateControl);
// The same names, but "" for a value without one.
const char* rateControlName(RateControl rateControl);
// "Annex-B", "four-byte-len", "byte-stream", else "<unknown>".
std::ostream& operator<<(std::ostream& os, CodecConfig::NalHeader header);
// "nal", else "au".
std::ostream& operator<<(std::ostream& os, CodecConfig::NalAlign align);
// The texts below are empty for a value without a name.
// "baseline", "main", "high".
std::ostream& operator<<(std::ostream& os, CodecConfig::Profile profile);
// "Unspecified", "4:3", "16:9", "None".
std::ostream& operator<<(std::ostream& os, CodecConfig::AspectRatio ratio);
// "Basic", "Basic Bframe", "Pyramidal", "Pyramidal Bframe", "Adaptive Bframe",
// "Low delay IPPPPP", "Low delay IBBBBB".
std::ostream& operator<<(std::ostream& os, CodecConfig::GopMode mode);
// "disabled", "vertical", "horizontal".
std::ostream& operator<<(std::ostream& os, CodecConfig::GdrMode mode);
// "Enabled", "Disabled", "Disabled Slice Boundary".
std::ostream& operator<<(std::ostream& os, CodecConfig::LoopFilterMode mode);

// The one-line dump of a configuration, e.g.
// "Encode Capture pipeline: 1920x1080p30 pxFmt=0x23 mode=YCbCr ...".
std::ostream& operator<<(std::ostream& os, const PipelineConfig& config);
// "Codec Configuration: video/x-h264" followed by one line per setting.
std::ostream& operator<<(std::ostream& os, const CodecConfig& config);
