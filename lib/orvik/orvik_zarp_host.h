#pragma once

#include <functional>
#include <string>

#include "zarp/flat/zarp_flat_types.h"

// The cloud client's core as its ZARP part sees it: the library context the
// ZARP client runs in, the direct-mode settings, the show class, and the one
// event the part hands back to the core's connection-state observer.
// OrvikClientCore implements it; the ZARP part knows nothing else of the core.
class OrvikZarpHost {
public:
    // Runs `use` with the library context (or null) held against a restart.
    // Never waits for a release or for another user: safe from the library's
    // callbacks and from inside another `use`.
    virtual void withHandle(const std::function<void(ORVIK_client_context*)>& use) = 0;
    virtual bool directTransmit() const = 0;
    virtual bool directReceive() const = 0;
    // The network interface and the peer's address of a direct link.
    virtual std::string interfaceName() = 0;
    virtual std::string ipAddress() = 0;
    // The selected show is a monitor show.
    virtual bool monitorShow() const = 0;
    // The ZARP part joined (true) or left the live show.
    virtual void notifyZarpLiveShowConnection(bool connected) = 0;

protected:
    ~OrvikZarpHost() = default;
};
