#pragma once

#include <cstdint>
#include <string>

bool pathExists(const char* path);
bool isDirectory(const char* path);

// The size in bytes that stat() gives for the path; 0 when stat fails, so a
// missing file and an empty one read alike.
uint64_t fileSize(const char* path);

// The first "<element>/<name>" of the ':'-separated search path that exists,
// or the fallback when none does or there is no search path.
std::string findInSearchPath(const char* name, const char* searchPath, const char* fallback);
