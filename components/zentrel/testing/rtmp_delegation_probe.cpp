// zentrel's RTMP delegation alone, for system tests against a stand-in
// nubrix: the configuration registers for the destination and asks for it,
// then the program serves answers until SIGINT or SIGTERM. Logs go to
// standard output.
#include <csignal>
#include <memory>

#include "configuration.h"
#include "rtmp_delegation.h"
#include "util/log.h"

int main()
{
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    setLogLevel(6);
    setLogOutput(1);

    Configuration configuration(nullptr, "zentrel");
    configuration.setOrvikRtmpInterface(std::make_shared<OrvikRtmpDelegation>());
    LOG_INFO << "probe running";
    int signal = 0;
    sigwait(&stopping, &signal);
    LOG_INFO << "probe stopping";
    return 0;
}
