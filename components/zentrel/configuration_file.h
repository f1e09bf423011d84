#pragma once

#include <ostream>
#include <string>
#include <sys/types.h>

#include "gst_pipeline/pipeline_config.h"
#include "util/os/file.h"
#include "util/status.h"

// zentrel's settings files, in the KEY=value form that the init scripts
// source as shell and turn into zentrel's options. Values that come from
// outside are single-quoted.

// The configuration file's lines for the configuration. STATUS_INVALID_PARAMETER
// when it cannot be written: no codec configuration, a codec, audio codec or
// text that the file cannot hold (control characters, or texts that would
// add options to STREAM_OPTS).
StatusT writeSettings(const PipelineConfig& config, std::ostream& out);

// The value of a key file ("<prefix><value>" on its first line, the value
// bare, double- or single-quoted): kValue with the value (an empty file holds
// the empty value), kMissing when the file cannot be opened, kUnreadable when
// its first line is not of that form.
enum class KeyFileRead { kValue, kMissing, kUnreadable };
KeyFileRead readKeyFile(const char* path, const char* prefix, std::string& value);

// Whether the value stored in a key file ("<prefix><value>", the value bare,
// double- or single-quoted) differs from the new one. A missing file counts
// as changed; an empty file holds the empty value. Only the first word of
// the file is read, so a value with a blank always counts as changed.
bool fileValueChanged(const char* path, const std::string& value, const char* prefix);
