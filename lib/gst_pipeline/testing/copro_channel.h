#pragma once

// Test support: the co-processor simulator on a Unix socket and a program's
// mailbox channel to it (the "videoEvents" thread, the device, the router),
// made and torn down in a program's order. Only tests include this.

#include <memory>
#include <string>

#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "message_router/ipi_driver.h"
#include "message_router/router.h"

namespace Testing {

class CoproChannel {
public:
    // The simulator listens at socketPath; the channel connects to it.
    explicit CoproChannel(const std::string& socketPath);
    // Reception ends first (also when stopReception() was not called).
    ~CoproChannel();
    CoproChannel(const CoproChannel&) = delete;
    CoproChannel& operator=(const CoproChannel&) = delete;

    bool valid() const { return mValid; }
    // Drains what waits and enables reception: call once the handlers are registered.
    void start();
    // Ends reception, as programs do before they destroy their pipelines.
    void stopReception();

    Copro::Simulator& simulator() { return *mSimulator; }
    Router& router() { return mRouter; }

private:
    std::unique_ptr<Copro::Simulator> mSimulator;
    Router mRouter;
    std::unique_ptr<DispatcherThread> mThread;
    std::unique_ptr<IpiInterface> mInterface;
    bool mValid = false;
};

} // namespace Testing
