// The cloud gateway wired as nubrix wires it at start-up, for tests: the
// mailbox channel "/dev/copro_comms_app3" and its router on the main thread,
// the gateway on a "service" thread, and the co-processor cloud handler as
// the client's pairing-data and account-information observer. It connects
// to the cloud at once and runs until SIGINT or SIGTERM, or until the cloud
// client asks for a process restart.
//
//   orvik_gateway_harness [--env N] [--verbose]
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "event/dispatcher_thread.h"
#include "event/main_thread.h"
#include "message_router/ipi_driver.h"
#include "message_router/message_catalogue.h"
#include "orvik/cloud_handler.h"
#include "orvik/orvik_gateway.h"
#include "orvik/orvik_gateway_port.h"
#include "util/log.h"

int main(int argc, char** argv)
{
    int environment = 0;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--env") && i + 1 < argc)
            environment = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--verbose"))
            verbose = true;
    }
    setLogOutput(1);
    setLogLevel(verbose ? 7 : 6);

    // The library's and the service thread inherit the blocked signals, so
    // that only the main loop sees them.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    MainThread main;
    Router router;
    IpiInterface mailbox(CoproCloud::DEVICE, nullptr);
    if (mailbox.fd() < 0)
        return 1;
    router.setInterface(&mailbox);
    DispatcherThread service("service");
    int status = 0;
    {
        OrvikGateway gateway(&service.dispatcher());
        OrvikClient& client = gateway.client();
        client.setEnvironment(environment);
        client.setRestartAction([&] {
            LOG_INFO << "harness: restart requested";
            status = 0;
            main.stop();
        });
        OrvikCloud::OrvikGatewayPort port(gateway);
        OrvikCloud::Handler handler(router, port, nullptr);
        handler.setEnvironmentFunction([](unsigned value) { LOG_INFO << "harness: environment " << value; });
        gateway.registerCloudConfigObserver(&handler);
        client.setPairingDataObserver(&handler);
        client.setAccountInfoObserver(&handler);

        StopOnSignal interrupt(SIGINT, main);
        StopOnSignal terminate(SIGTERM, main);
        pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
        mailbox.drain();
        mailbox.start();
        gateway.start();
        LOG_INFO << "harness: running pid=" << getpid();
        main.run();
        LOG_INFO << "harness: stopping";

        client.setPairingDataObserver(nullptr);
        client.setAccountInfoObserver(nullptr);
        gateway.deregisterCloudConfigObserver(&handler);
    }
    return status;
}
