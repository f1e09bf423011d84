#pragma once

#include <dirent.h>

// The number of descriptors this process has open, for leak checks.
inline int openFdCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}
