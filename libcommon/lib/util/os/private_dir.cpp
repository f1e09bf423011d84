#include "util/os/private_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.h"

namespace {

class Reporter {
public:
    Reporter(const std::string& dir, const char* noun)
        : mDir(dir),
          mNoun(noun)
    { }

    StatusT refuse(const std::string& why, StatusT status = STATUS_INVALID_PARAMETER) const
    {
        if (mNoun)
            LOG_ERROR << "Refusing " << mNoun << ' ' << mDir << ": " << why;
        return status;
    }
    StatusT fail(int error) const
    {
        if (mNoun)
            LOG_ERROR << "Failed to create directory " << mDir << ' ' << error << ": " << strerror(error);
        return static_cast<StatusT>(error);
    }

private:
    const std::string& mDir;
    const char* mNoun;
};

} // namespace

StatusT openPrivateDir(const std::string& dir, mode_t mode, const char* noun, Fd& out)
{
    // Another user able to replace a file in the directory could stand in
    // for its owner, so the directory must be ours alone, and so must its
    // parent, where the directory itself could be swapped.
    const Reporter report(dir, noun);
    const uid_t user = geteuid();
    const size_t slash = dir.find_last_of('/');
    const std::string parentPath = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);

    // O_PATH: searching the parent is enough, as for the path itself.
    const Fd parent(open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st { };
    if (!parent.valid() || fstat(parent.get(), &st) != 0)
        return report.fail(errno);
    if (st.st_uid != 0 && st.st_uid != user)
        return report.refuse("its parent is owned by uid " + std::to_string(st.st_uid));

    const bool created = mkdirat(parent.get(), name.c_str(), mode) == 0;
    if (!created && errno != EEXIST)
        report.fail(errno);
    Fd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // Only to say why: what is there instead, or whose it is.
        const int error = errno;
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                return report.refuse("it is a symbolic link", static_cast<StatusT>(error));
            if (st.st_uid != user)
                return report.refuse("owned by uid " + std::to_string(st.st_uid), static_cast<StatusT>(error));
        }
        return static_cast<StatusT>(error);
    }
    if (fstat(fd.get(), &st) != 0)
        return static_cast<StatusT>(errno);
    if (st.st_uid != user)
        return report.refuse("owned by uid " + std::to_string(st.st_uid));
    // mkdir's mode passes through the umask.
    if (created && (st.st_mode & 07777) != mode) {
        if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &st) != 0)
            return static_cast<StatusT>(errno);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char octal[8];
        snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(st.st_mode & 07777));
        return report.refuse(std::string("writable by group or others (mode ") + octal + ")");
    }
    out = std::move(fd);
    return STATUS_OK;
}
