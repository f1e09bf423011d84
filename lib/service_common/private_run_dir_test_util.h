#pragma once

#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

// Moves the calling process into a mount namespace of its own whose mounts
// never propagate back to the host, so a test can mount over system paths.
// Must run before the process starts threads. Not root: a user namespace maps
// the user to root, as the sandbox does. False when the machine allows neither.
inline bool enterPrivateMountNamespace()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    int flags = CLONE_NEWNS;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0)
        return false;
    if (uid != 0) {
        auto writeFile = [](const char* path, const std::string& text) {
            const int fd = open(path, O_WRONLY);
            const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                close(fd);
            return ok;
        };
        if (!writeFile("/proc/self/setgroups", "deny")
            || !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
            || !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Gives the calling process a private, empty /run (and so /var/run), so that
// control sockets of a test never meet the host's or another test's.
inline bool enterPrivateRunDir()
{
    return enterPrivateMountNamespace() && mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
}
