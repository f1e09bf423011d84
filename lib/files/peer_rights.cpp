#include "files/peer_rights.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/log.h"

namespace Files {

bool Rights::ofPeer(int socket, Rights& rights)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        LOG_ERROR_LIMITED << "Failed to read the peer's credentials: " << strerror(errno);
        return false;
    }
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || bytes <= groups.size() * sizeof(gid_t)) {
            LOG_ERROR_LIMITED << "Failed to read the peer's groups: " << strerror(errno);
            return false;
        }
        groups.resize(bytes / sizeof(gid_t));
    }
    rights.own = false;
    rights.uid = credentials.uid;
    rights.gid = credentials.gid;
    rights.groups = std::move(groups);
    return true;
}

Fd openWithRights(const Rights& rights, const std::string& path, int flags)
{
    if (rights.denied) {
        errno = EACCES;
        return Fd();
    }
    // The system reads the path up to its first NUL: a name with one inside
    // would open another file than the one asked for.
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return Fd();
    }
    const bool sameIdentity = rights.own || (rights.uid == geteuid() && rights.gid == getegid());
    if (sameIdentity || geteuid() != 0)
        return Fd(open(path.c_str(), flags | O_CLOEXEC));

    // The raw system calls change the calling thread's credentials only;
    // glibc's wrappers would change every thread of the process.
    std::vector<gid_t> saved(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    if (getgroups(static_cast<int>(saved.size()), saved.data()) < 0)
        saved.clear();
    const gid_t savedGid = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
    if (syscall(SYS_setgroups, rights.groups.size(), rights.groups.data()) != 0) {
        const int error = errno;
        LOG_ERROR_LIMITED << "Failed to take the peer's groups: " << strerror(error);
        errno = EPERM;
        return Fd();
    }
    syscall(SYS_setfsgid, rights.gid);
    syscall(SYS_setfsuid, rights.uid);
    // The calls report the previous identity, not failure: ask what holds now.
    const bool switched = static_cast<uid_t>(syscall(SYS_setfsuid, -1)) == rights.uid
        && static_cast<gid_t>(syscall(SYS_setfsgid, -1)) == rights.gid;
    Fd fd;
    int error = EPERM;
    if (switched) {
        fd = Fd(open(path.c_str(), flags | O_CLOEXEC));
        error = errno;
    }
    // Back to root first: that brings the file capabilities back.
    syscall(SYS_setfsuid, 0);
    syscall(SYS_setfsgid, savedGid);
    syscall(SYS_setgroups, saved.size(), saved.data());
    errno = error;
    return fd;
}

} // namespace Files
