#pragma once

#include <string>
#include <sys/types.h>

#include "util/fd.h"
#include "util/status.h"

// Opens a directory that only this user can place files in, making it (one
// level, with the given mode) when it is missing: a symbolic link, another
// owner, a group- or world-writable mode, or a parent that belongs to neither
// this user nor root is refused. Every check and change goes through
// descriptors, never through the path again, so nothing can be swapped in
// between; callers go on with *at() calls on the descriptor.
//
// With a noun ("run directory") every problem is logged as "Refusing <noun>
// <dir>: <why>" or "Failed to create directory <dir> <errno>: <reason>"; with
// null nothing is. STATUS_OK and the open descriptor when it can be used.
StatusT openPrivateDir(const std::string& dir, mode_t mode, const char* noun, Fd& out);
