/*
 * Moves the calling thread to a real-time policy, asking the system for the lowest priority.
 */
#include "util/os/thread_priority.h"

#include <pthread.h>
#include <sched.h>

int raiseToRealtimePriority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}
