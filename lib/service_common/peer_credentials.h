#pragma once

namespace Service {

// True when the process at the other end of a connected Unix socket runs as
// root or as this process's user (SO_PEERCRED); anyone else is logged and
// refused. Servers check every accepted connection, clients the server they
// connected to.
bool isTrustedPeer(int socket);

} // namespace Service
