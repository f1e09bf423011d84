/*
 * Runs one pipeline program from start to exit status: it sets up the mailbox, the service thread
 * with its socket and Ctrl-C, and the router, calls the supplied run, then takes everything down
 * by hand in a fixed order. A signal or mailbox failure returns before the service thread exists,
 * while a GStreamer failure only sets the status and still passes through the whole tear-down.
 */
#include "gst_pipeline/pipeline_service.h"

#include <gst/gst.h>

#include <cstdlib>
#include <libgen.h>
#include <string>

#include "event/dispatcher_thread.h"
#include "event/event_hook.h"
#include "event/held_count_clock.h"
#include "gst_pipeline/gst_log_redaction.h"
#include "util/log.h"
#include "util/os/signal.h"

namespace {

// Arms the program's Ctrl-C on the service thread: SIGINT, blocked in every
// other thread, reaches the program there and nowhere else.
class CtrlCArming {
public:
    explicit CtrlCArming(SigEvent& ctrlC)
        : mCtrlC(ctrlC)
    { }

    // service thread
    void arm()
    {
        unblockSignal(SIGINT);
        mCtrlC.enable();
    }

private:
    SigEvent& mCtrlC;
};

} // namespace

PipelineServiceSocket::PipelineServiceSocket(Dispatcher* dispatcher, const char* socketName)
    : ServiceSocket(socketName, dispatcher,
                    [](Service::ServiceSocket_& owner, Fd& fd) { return new Client(owner, std::move(fd)); })
{ }

int runPipelineService(int argc, char** argv, const PipelineServiceSetup& setup, const PipelineServiceCtrlC& makeCtrlC,
                       const PipelineServiceRun& run)
{
    // Both GST_ variables have to be set before gst_init_check reads them. The final 0 keeps a
    // value that the environment already has.
    setenv("GST_REGISTRY_UPDATE", "no", 0);
    applyLogOptions(setup.debug, setup.verbose, setup.syslog);
    if (setup.debug)
        setenv("GST_DEBUG", "3", 0);
    LOG_INFO << "Starting\n";

    // Comes before the dispatcher threads are made: a new thread inherits its creator's signal
    // mask, so they start with SIGINT blocked and only arm() opens it again.
    if (blockSignal(SIGINT) != 0) {
        LOG_ERROR << "Unable to set up signal handling - exiting";
        return -1;
    }
    // basename may edit the buffer it is given, so it works on a copy of argv[0].
    // "/usr/bin/zentrel" becomes "zentrel", and the socket below "zentrel_socket".
    std::string base = argv[0];
    base = basename(base.data());

    auto events = std::make_unique<DispatcherThread>(setup.eventsThread);
    auto mailbox = std::make_unique<IpiInterface>(setup.device, &events->dispatcher());
    if (mailbox->fd() < 0) {
        LOG_ERROR << "IPI Interface init failed! Exiting!";
        mailbox.reset();
        events.reset();
        return -1;
    }
    auto service = std::make_unique<DispatcherThread>("service", [] { LOG_INFO << "service thread terminating"; });
    Dispatcher* serviceDispatcher = &service->dispatcher();
    // The main thread runs GStreamer's loop: the service thread's tells the
    // held-back counts.
    auto heldCounts = std::make_unique<HeldCountClock>(serviceDispatcher);
    const std::string socketName = base + "_socket";
    auto serviceSocket = std::make_unique<PipelineServiceSocket>(serviceDispatcher, socketName.c_str());
    std::unique_ptr<SigEvent> ctrlC = makeCtrlC(serviceDispatcher);
    CtrlCArming ctrlCArming(*ctrlC);
    auto arming = std::make_unique<EventHook<CtrlCArming, void, Event>>(&ctrlCArming, &CtrlCArming::arm,
                                                                        serviceDispatcher);
    arming->activate();

    auto router = std::make_unique<Router>();
    router->setInterface(mailbox.get());
    mailbox->drain();
    mailbox->start();

    StatusT status;
    GError* error = nullptr;
    if (!gst_init_check(&argc, &argv, &error)) {
        LOG_ERROR << "GStreamer initialisation failed";
        if (error)
            g_error_free(error);
        status = 1;
    } else {
        installRedactingGstLog();
        status = run(*router, serviceDispatcher, *ctrlC, base.c_str(), mailbox);
    }

    // The mailbox interface goes before the router.
    mailbox.reset();
    router.reset();
    // The socket and the signal events go once their thread has ended.
    service->stopAndJoin();
    arming.reset();
    ctrlC.reset();
    serviceSocket.reset();
    heldCounts.reset();
    service.reset();
    events.reset();
    return static_cast<int>(status);
}
