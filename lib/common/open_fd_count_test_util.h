#pragma once

#include <dirent.h>

#include "util/syslog_queue.h"

// The number of descriptors this process has open, for leak checks. The
// syslog writer is drained first: while it writes, glibc holds a socket of
// its own open (one for every record where no syslog daemon listens), which
// a count taken then would see come and go.
inline int openFdCount()
{
    (void)Syslog::drainRecords();
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}
