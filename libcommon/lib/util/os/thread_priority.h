#pragma once

// Gives the calling thread the real-time policy SCHED_FIFO at that policy's
// lowest priority: it then runs before every thread of the ordinary policy
// on its core, yet after any real-time thread the system already has.
// Returns 0, or the error number of pthread_setschedparam (EPERM for a
// process without CAP_SYS_NICE or a real-time priority limit); the thread
// then keeps its policy. It logs nothing: each caller says what it means.
int raiseToRealtimePriority();
