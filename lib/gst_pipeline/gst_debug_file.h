#pragma once

#include <cstdio>
#include <string>

// The file GStreamer's default log function writes to: the one GST_DEBUG_FILE
// names ("%p" the process id, "%r" a random number), which GStreamer opened
// at its start, standard output for "-", and standard error without it or
// when GStreamer could not open it. A log function that stands in for the
// default one writes on through this same open file, after the lines
// GStreamer wrote there itself. Call after gst_init.
FILE* openGstDebugFile();

// Whether a file's name is the one GST_DEBUG_FILE's setting gives in this
// process: "%p" stands for pid, "%r" for any number.
bool isGstDebugFileName(const std::string& setting, const std::string& name, long pid);
