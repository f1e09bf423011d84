#pragma once

#include "service_common/probe_client.h"
#include "service_common/service_socket.h"

class Dispatcher;

namespace ZentrelService {

// zentrel's control socket: it answers the service protocol's status and
// shutdown requests with status 0 (a shutdown request changes nothing) and
// ignores every other interface; a datagram without an interface id gives
// STATUS_NOT_ENOUGH_SPACE. Everything runs on the socket's dispatcher.
class ServiceHandler : public Service::ServiceSocket<Service::ProbeClient> {
public:
    // The protocol's answering client: status 0 for both requests.
    using Client = Service::ProbeClient;

    // The socket "<run directory>/<name>" on the dispatcher.
    ServiceHandler(Dispatcher* dispatcher, const char* socketName);
};

} // namespace ZentrelService
