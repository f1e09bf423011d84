#include "service_common/runtime_dir.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.h"

namespace Service {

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
    // program towards its clients, so the directory must be ours alone.
    const uid_t owner = geteuid();
    const mode_t mode = owner == 0 ? 0755 : 0700;
    if (mkdir(dir.c_str(), mode) == 0) {
        // mkdir's mode passes through the umask.
        chmod(dir.c_str(), mode);
    } else if (errno != EEXIST) {
        const int error = errno;
        LOG_ERROR << "Failed to create directory " << dir << ' ' << error << ": " << strerror(error);
    }

    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return static_cast<StatusT>(errno);
    if (S_ISLNK(st.st_mode)) {
        LOG_ERROR << "Refusing run directory " << dir << ": it is a symbolic link";
        return STATUS_INVALID_PARAMETER;
    }
    if (!S_ISDIR(st.st_mode))
        return STATUS_INVALID_PARAMETER;
    if (st.st_uid != owner) {
        LOG_ERROR << "Refusing run directory " << dir << ": owned by uid " << st.st_uid;
        return STATUS_INVALID_PARAMETER;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        LOG_ERROR << "Refusing run directory " << dir << ": writable by group or others (mode " << std::oct
                  << (st.st_mode & 07777) << ')';
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_OK;
}

} // namespace Service
