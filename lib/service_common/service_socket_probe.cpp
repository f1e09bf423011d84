// A service program reduced to its control socket: it listens on the socket
// named on its command line in the run directory, answers status and
// shutdown requests with status 0 and ends after a shutdown request or on
// SIGTERM. The system tests talk to it as kormax talks to every program.
#include <csignal>
#include <cstdio>

#include "event/event.h"
#include "event/main_thread.h"
#include "service_common/probe_client.h"

namespace {

MainThread* gMain = nullptr;

class StoppingClient : public Service::ProbeClient {
public:
    using ProbeClient::ProbeClient;

    StatusT shutDown() override
    {
        // The loop ends after this datagram has been answered.
        gMain->stop();
        return STATUS_OK;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <socket name>\n", argv[0]);
        return 1;
    }
    MainThread mainThread;
    gMain = &mainThread;
    StopOnSignal term(SIGTERM, mainThread);
    Service::ServiceSocket<StoppingClient> socket(argv[1], nullptr, [](Service::ServiceSocket_& owner, Fd& fd) {
        return new StoppingClient(owner, std::move(fd));
    });
    if (socket.listenFd() < 0)
        return 2;
    mainThread.run();
    return 0;
}
