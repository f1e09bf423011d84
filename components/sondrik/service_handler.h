#pragma once

#include "service_common/probe_client.h"
#include "service_common/service_socket.h"

class Dispatcher;

namespace AudioPipeline {

// The control socket: status and shutdown requests are answered with
// status 0 (a shutdown changes nothing: kormax ends the program through its
// init script); other interfaces are ignored.
class ServiceHandler : public Service::ServiceSocket<Service::ProbeClient> {
public:
    using Client = Service::ProbeClient;

    // The socket "<run directory>/<name>" on the dispatcher.
    ServiceHandler(Dispatcher* dispatcher, const char* socketName);
};

} // namespace AudioPipeline
