#pragma once

#include <csignal>
#include <functional>
#include <memory>

#include "event/event.h"
#include "message_router/ipi_driver.h"
#include "message_router/router.h"
#include "service_common/probe_client.h"
#include "service_common/service_socket.h"
#include "util/status.h"

class Dispatcher;

// The control socket of the pipeline programs: status and shutdown requests
// are answered with status 0 (a shutdown changes nothing: kormax ends the
// program through its init script); other interfaces are ignored.
class PipelineServiceSocket : public Service::ServiceSocket<Service::ProbeClient> {
public:
    using Client = Service::ProbeClient;

    // The socket "<run directory>/<name>" on the dispatcher.
    PipelineServiceSocket(Dispatcher* dispatcher, const char* socketName);
};

// The frame that the pipeline programs (zentrel, tolvex, sondrik) share
// around their pipeline run, in the framework's order: logging, SIGINT
// blocked, the mailbox device on its event thread, the "service" thread with
// the control socket "<program>_socket" and Ctrl-C, the router with
// reception enabled, GStreamer; then the run; then the tear-down in reverse.
// The run gets the mailbox's owner so that it can end reception before it
// destroys what router callbacks reach.
struct PipelineServiceSetup {
    bool debug = false;
    bool verbose = false;
    bool syslog = false;
    // Mailbox event thread, e.g. "videoEvents".
    const char* eventsThread = "";
    const char* device = "";
};

// The program's Ctrl-C: a SIGINT event that the frame makes on the service
// thread and arms there, so SIGINT reaches the program nowhere else.
using PipelineServiceCtrlC = std::function<std::unique_ptr<SigEvent>(Dispatcher* serviceDispatcher)>;
using PipelineServiceRun = std::function<StatusT(Router& router, Dispatcher* serviceDispatcher, SigEvent& ctrlC,
                                                 const char* name, std::unique_ptr<IpiInterface>& mailbox)>;

// The exit status: -1 when signals or the mailbox device cannot be set up, 1
// when GStreamer cannot start, else the run's.
int runPipelineService(int argc, char** argv, const PipelineServiceSetup& setup, const PipelineServiceCtrlC& makeCtrlC,
                       const PipelineServiceRun& run);

// The same with the program's own Ctrl-C class, made as CtrlC(SIGINT, dispatcher):
//
//   return runPipelineService<CtrlC>(argc, argv, setup,
//       [&](Router& router, Dispatcher* service, CtrlC& ctrlC, const char* name,
//           std::unique_ptr<IpiInterface>& mailbox) { return runPipeline(...); });
template <typename CtrlC>
int runPipelineService(
    int argc, char** argv, const PipelineServiceSetup& setup,
    const std::function<StatusT(Router&, Dispatcher*, CtrlC&, const char*, std::unique_ptr<IpiInterface>&)>& run)
{
    return runPipelineService(
        argc, argv, setup,
        [](Dispatcher* serviceDispatcher) -> std::unique_ptr<SigEvent> {
            return std::make_unique<CtrlC>(SIGINT, serviceDispatcher);
        },
        [&run](Router& router, Dispatcher* serviceDispatcher, SigEvent& ctrlC, const char* name,
               std::unique_ptr<IpiInterface>& mailbox) {
            return run(router, serviceDispatcher, static_cast<CtrlC&>(ctrlC), name, mailbox);
        });
}
