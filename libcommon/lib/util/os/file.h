#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "util/status.h"

bool pathExists(const char* path);
bool isDirectory(const char* path);

// The size in bytes that stat() gives for the path; 0 when stat fails, so a
// missing file and an empty one read alike.
uint64_t fileSize(const char* path);

// The first "<element>/<name>" of the ':'-separated search path that exists,
// or the fallback when none does or there is no search path.
std::string findInSearchPath(const char* name, const char* searchPath, const char* fallback);

// Replaces the file's whole content at once: a temporary file beside it,
// written, flushed to disk and renamed over it, with the given mode.
// STATUS_NOT_AVAILABLE when the temporary file cannot be created, another
// errno when writing or renaming fails (the old file is then untouched).
StatusT replaceFile(const std::string& path, const std::string& content, mode_t mode);
