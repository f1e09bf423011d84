#pragma once

#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/syslog_queue.h"

// Runs body in a child process that sees a fresh, empty tmpfs at /dev, so a
// test can stage device nodes (or their absence) without touching the host.
// Returns the body's exit code, or -1 when the machine does not allow a
// private mount namespace (the caller skips then).
inline int runWithPrivateDev(const std::function<int()>& body)
{
    // The child has only the forking thread, but a copy of every lock the
    // others held at the fork. The test's other thread is the syslog writer:
    // drained, it waits between batches, outside malloc and syslog(), whose
    // locks the child's body needs (AddressSanitizer's allocator, unlike
    // glibc's, is not made safe across fork).
    (void)Syslog::drainRecords();
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)
            _exit(255);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}
