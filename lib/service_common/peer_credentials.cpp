/*
 * Compares the user id the kernel holds for a socket's peer with root and the effective user.
 */
#include "service_common/peer_credentials.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "util/log.h"

namespace Service {

bool isTrustedPeer(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        // Kept first, since the logging calls may change errno before it is printed.
        const int error = errno;
        LOG_ERROR_LIMITED << "Failed to read peer credentials " << error << ": " << strerror(error);
        return false;
    }
    if (credentials.uid == 0 || credentials.uid == geteuid())
        return true;
    LOG_ERROR_LIMITED << "Refusing peer pid " << credentials.pid << " uid " << credentials.uid;
    return false;
}

} // namespace Service
