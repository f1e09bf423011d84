#pragma once

// Block or unblock one signal for the calling thread only. Return 0 or the
// error number of pthread_sigmask.
int blockSignal(int signal);
int unblockSignal(int signal);
