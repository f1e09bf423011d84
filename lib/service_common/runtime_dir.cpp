/*
 * Names the directory of the control sockets by the real user id, and prepares it with a mode
 * chosen by the effective one.
 */
#include "service_common/runtime_dir.h"

#include <unistd.h>

#include "util/os/private_dir.h"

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
    Fd fd;
    return openPrivateDir(dir, geteuid() == 0 ? 0755 : 0700, "run directory", fd);
}

} // namespace Service
