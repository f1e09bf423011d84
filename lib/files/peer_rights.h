#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "util/fd.h"

namespace Files {

// Whose rights a file is opened with: the process's own, or those of the
// peer at the other end of a control-socket connection, so that a client
// cannot make kormax (root) read a file the client itself may not read.
struct Rights {
    bool own = true;
    // The peer could not be identified: nothing is opened for it.
    bool denied = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;

    // The peer's user, group and supplementary groups (SO_PEERCRED and
    // SO_PEERGROUPS); false, after a logged error, when they cannot be read.
    static bool ofPeer(int socket, Rights& rights);
};

// Opens the path with those rights (the file-system identity of the calling
// thread alone is switched for the open and restored). An Fd of -1 with errno
// set on failure; a path with a NUL inside is refused with EINVAL.
Fd openWithRights(const Rights& rights, const std::string& path, int flags);

} // namespace Files
