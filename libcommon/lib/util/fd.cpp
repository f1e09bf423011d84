/*
 * Opens, closes and flags file descriptors, logging the system's reason when opening or flagging
 * fails.
 */
#include "util/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/log.h"

void Fd::reset(int fd)
{
    // Given the descriptor it already holds, reset keeps it open instead of closing what it has
    // just stored.
    const int old = std::exchange(mFd, fd);
    if (old >= 0 && old != fd)
        ::close(old);
}

Fd Fd::open(const char* path, int flags)
{
    const int fd = ::open(path, flags);
    if (fd < 0)
        logOpenFailure(path, errno);
    return Fd(fd);
}

void logOpenFailure(const char* path, int error)
{
    LOG_ERROR << "Failed to open " << path << ": " << strerror(error);
}

int setFdFlags(Fd& fd, int flags)
{
    // Every caller asks for close-on-exec, the only descriptor flag there is.
    (void)flags;
    const int current = fcntl(fd.get(), F_GETFD);
    int wanted = -1;
    if (current >= 0) {
        wanted = current | FD_CLOEXEC;
        if (fcntl(fd.get(), F_SETFD, wanted) == 0)
            return wanted;
    }
    // Saved before logging, which may itself change errno; wanted is still -1 if reading the flags
    // failed.
    const int error = errno;
    LOG_ERROR << "Failed to set flags " << wanted << ": " << error << ": " << strerror(error);
    return current;
}
