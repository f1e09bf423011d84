#pragma once

#include <sys/types.h>

#include "util/fd.h"

// Opens a path relative to a directory so that it cannot leave it: no "..",
// absolute path or symbolic link may resolve outside the directory
// (openat2 with RESOLVE_BENEATH and no magic links). The descriptor, or -1
// with errno set (EXDEV for a path that would escape, ELOOP for a final
// symbolic link under O_NOFOLLOW). Where the kernel (or valgrind) lacks
// openat2 it falls back to openBeneathByPath.
Fd openBeneath(int directoryFd, const char* relativePath, int flags, mode_t mode = 0);

// The same check made on resolved paths: the real path of the target (or of
// its parent, for a file still to be created or under O_NOFOLLOW) must lie
// in the directory's, and the final component is opened with O_NOFOLLOW.
Fd openBeneathByPath(int directoryFd, const char* relativePath, int flags, mode_t mode = 0);
