#pragma once

#include <string>

bool pathExists(const char* path);
bool isDirectory(const char* path);

// The first "<element>/<name>" of the ':'-separated search path that exists,
// or the fallback when none does or there is no search path.
std::string findInSearchPath(const char* name, const char* searchPath, const char* fallback);
