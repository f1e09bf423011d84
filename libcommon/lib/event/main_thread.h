#pragma once

#include "event/thread.h"

// The Thread of a program's main thread: runs the framework loop on the
// calling thread, so events made there without a dispatcher belong to it.
class MainThread : public Thread {
public:
    MainThread();
    ~MainThread() override;

    // Runs the loop until stop(); returns on the calling thread.
    void run() override;
    // Safe from any thread.
    void stop();
};
