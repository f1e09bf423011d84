#include "service_common/runtime_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.h"
#include "util/log.h"

namespace Service {

namespace {

void logRefusal(const std::string& dir, const std::string& why)
{
    LOG_ERROR << "Refusing run directory " << dir << ": " << why;
}

} // namespace

std::string serviceRuntimeDir()
{
    const uid_t uid = getuid();
    if (uid == 0)
        return "/var/run/veltra";
    return "/var/run/user/" + std::to_string(uid) + "/veltra";
}

StatusT prepareRuntimeDir(const std::string& dir)
{
    // Another user able to replace our socket file could stand in for this
    // program towards its clients, so the directory must be ours alone, and
    // so must its parent, where the directory itself could be swapped. Every
    // check and change goes through descriptors, never through the path
    // again, so nothing can be swapped in between.
    const uid_t user = geteuid();
    const mode_t mode = user == 0 ? 0755 : 0700;
    const size_t slash = dir.find_last_of('/');
    const std::string parentPath = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);

    // O_PATH: searching the parent is enough, as for the path itself.
    const Fd parent(open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!parent.valid() || fstat(parent.get(), &st) != 0) {
        const int error = errno;
        LOG_ERROR << "Failed to create directory " << dir << ' ' << error << ": " << strerror(error);
        return static_cast<StatusT>(error);
    }
    if (st.st_uid != 0 && st.st_uid != user) {
        logRefusal(dir, "its parent is owned by uid " + std::to_string(st.st_uid));
        return STATUS_INVALID_PARAMETER;
    }

    const bool created = mkdirat(parent.get(), name.c_str(), mode) == 0;
    if (!created && errno != EEXIST) {
        const int error = errno;
        LOG_ERROR << "Failed to create directory " << dir << ' ' << error << ": " << strerror(error);
    }
    const Fd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // Only to say why: what is there instead, or whose it is.
        const int error = errno;
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                logRefusal(dir, "it is a symbolic link");
            else if (st.st_uid != user)
                logRefusal(dir, "owned by uid " + std::to_string(st.st_uid));
        }
        return static_cast<StatusT>(error);
    }
    if (fstat(fd.get(), &st) != 0)
        return static_cast<StatusT>(errno);
    if (st.st_uid != user) {
        logRefusal(dir, "owned by uid " + std::to_string(st.st_uid));
        return STATUS_INVALID_PARAMETER;
    }
    // mkdir's mode passes through the umask.
    if (created && (st.st_mode & 07777) != mode) {
        if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &st) != 0)
            return static_cast<StatusT>(errno);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char octal[8];
        snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(st.st_mode & 07777));
        logRefusal(dir, std::string("writable by group or others (mode ") + octal + ")");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_OK;
}

} // namespace Service
