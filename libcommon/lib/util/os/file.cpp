#include "util/os/file.h"

#include <cstring>
#include <sys/stat.h>

bool pathExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool isDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t fileSize(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::string findInSearchPath(const char* name, const char* searchPath, const char* fallback)
{
    if (!searchPath)
        return fallback;
    const char* element = searchPath;
    for (;;) {
        const char* end = strchr(element, ':');
        const size_t length = end ? static_cast<size_t>(end - element) : strlen(element);
        std::string candidate(element, length);
        candidate += '/';
        candidate += name;
        if (pathExists(candidate.c_str()))
            return candidate;
        if (!end)
            return fallback;
        element = end + 1;
    }
}
