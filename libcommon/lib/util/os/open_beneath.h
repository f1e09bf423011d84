#pragma once

#include <sys/types.h>

#include "util/fd.h"

// Opens a path relative to a directory so that it cannot leave it: no "..",
// absolute path or symbolic link may resolve outside the directory
// (openat2 with RESOLVE_BENEATH and no magic links). The descriptor, or -1
// with errno set (EXDEV for a path that would escape).
Fd openBeneath(int directoryFd, const char* relativePath, int flags, mode_t mode = 0);
