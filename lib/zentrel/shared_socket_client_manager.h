#pragma once

#include <memory>

#include "zentrel/socket_client_manager.h"

// The process-wide client of nubrix's control socket. The first call starts
// the client's own dispatcher thread and creates the client (it connects and
// reconnects by itself); later calls return the same instance. Safe from any
// thread. Null only once the process-wide state has been released at exit.
std::shared_ptr<SocketClientManager> sharedSocketClientManager();
