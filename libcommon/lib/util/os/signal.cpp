/*
 * Changes one signal in the calling thread's mask and logs a failure. Both public functions share
 * changeMask and differ in the operation and the message.
 */
#include "util/os/signal.h"

#include <csignal>
#include <cstring>
#include <pthread.h>

#include "util/log.h"

namespace {

int changeMask(int how, int signal, const char* failure)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // pthread_sigmask returns its error number instead of setting errno.
    const int error = pthread_sigmask(how, &set, nullptr);
    if (error != 0)
        LOG_ERROR << failure << strsignal(signal) << ": " << strerror(error);
    return error;
}

} // namespace

int blockSignal(int signal)
{
    return changeMask(SIG_BLOCK, signal, "failed to block ");
}

int unblockSignal(int signal)
{
    return changeMask(SIG_UNBLOCK, signal, "failed to unblock ");
}
