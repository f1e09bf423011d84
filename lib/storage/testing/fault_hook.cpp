// Test-only LD_PRELOAD library: fails or slows the file-system calls that a
// commit makes (write, pwrite, rename, fsync, fdatasync, syncfs) on files
// below one directory, the way a failing or slow disk would.
//
//   FAULT_HOOK_DIR=/path        only calls on files below it count
//   FAULT_HOOK_FAIL_AT=n        the n-th counted call fails with EIO (0: none)
//   FAULT_HOOK_EXIT_AT=n        the process ends (_exit 9) at the n-th counted
//                               call, before it takes effect
//   FAULT_HOOK_SLOW_MS=ms       every syncfs and fsync first sleeps this long
//   FAULT_HOOK_LOG=/file        every counted call, and every unlink below the
//                               directory, is appended as "<call> <path>"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

long setting(const char* name)
{
    const char* text = getenv(name);
    return text ? strtol(text, nullptr, 10) : 0;
}

bool below(const std::string& path)
{
    const char* dir = getenv("FAULT_HOOK_DIR");
    if (!dir || !*dir)
        return false;
    const size_t length = strlen(dir);
    return path.compare(0, length, dir) == 0 && (path.size() == length || path[length] == '/');
}

bool fdBelow(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, target, sizeof target - 1);
    if (got <= 0)
        return false;
    return below(std::string(target, static_cast<size_t>(got)));
}

std::string absolute(const char* path)
{
    if (path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + path;
}

long gCount = 0;

void record(const char* call, const std::string& path)
{
    const char* log = getenv("FAULT_HOOK_LOG");
    if (!log || !*log)
        return;
    if (FILE* file = fopen(log, "a")) {
        fprintf(file, "%s %s\n", call, path.c_str());
        fclose(file);
    }
}

std::string fdPath(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, target, sizeof target - 1);
    return got > 0 ? std::string(target, static_cast<size_t>(got)) : std::string();
}

// True when this counted call must fail.
bool fault(bool counted)
{
    if (!counted)
        return false;
    ++gCount;
    if (gCount == setting("FAULT_HOOK_EXIT_AT"))
        _exit(9);
    if (gCount == setting("FAULT_HOOK_FAIL_AT")) {
        errno = EIO;
        return true;
    }
    return false;
}

void slow(bool counted)
{
    const long ms = setting("FAULT_HOOK_SLOW_MS");
    if (counted && ms > 0) {
        const timespec pause{ms / 1000, (ms % 1000) * 1000000};
        nanosleep(&pause, nullptr);
    }
}

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t length)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (fault(fdBelow(fd)))
        return -1;
    return real(fd, data, length);
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (fault(fdBelow(fd)))
        return -1;
    return real(fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    if (fault(fdBelow(fd)))
        return -1;
    return real(fd, data, length, offset);
}

int rename(const char* from, const char* to)
{
    static auto real = next<int (*)(const char*, const char*)>("rename");
    if (fault(below(absolute(from))))
        return -1;
    return real(from, to);
}

int unlink(const char* path)
{
    static auto real = next<int (*)(const char*)>("unlink");
    const std::string full = absolute(path);
    if (below(full))
        record("unlink", full);
    return real(path);
}

int fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    const bool counted = fdBelow(fd);
    if (counted)
        record("fsync", fdPath(fd));
    slow(counted);
    if (fault(counted))
        return -1;
    return real(fd);
}

int fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    if (fault(fdBelow(fd)))
        return -1;
    return real(fd);
}

int syncfs(int fd)
{
    static auto real = next<int (*)(int)>("syncfs");
    const bool counted = fdBelow(fd);
    if (counted)
        record("syncfs", fdPath(fd));
    slow(counted);
    if (fault(counted))
        return -1;
    return real(fd);
}

} // extern "C"
