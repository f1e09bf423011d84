#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "message_router/message_router.h"

struct NDIlib_find_instance_type;

namespace NdiRx {

// Message 181, in the DMA buffer: discovery wanted (bit 0 of the first
// byte) and the discovery servers in; the state and source count out.
struct msg_ndi_discoverer_info {
    uint32_t state;
    uint32_t sources;
    char servers[128];
    uint8_t useServers;
    uint8_t reserved[3];
};
static_assert(sizeof(msg_ndi_discoverer_info) == 140, "the co-processor's layout");

// Message 182, in the DMA buffer: the index of a source in; its name, URL
// and the URL's checksum out (index -1 when there is no such source).
struct msg_ndi_discovered_src {
    uint32_t index;
    char name[128];
    char url[128];
    uint32_t checksum;
};
static_assert(sizeof(msg_ndi_discovered_src) == 264, "the co-processor's layout");

// Finds NDI sources for the co-processor: one NDI finder runs while
// discovery is wanted, pointed at the discovery servers when the
// co-processor gives a valid list, and the sources it reports are read out
// one by one. Router thread only.
//
//   NdiRx::Discoverer discoverer(router);   // serves 181 and 182
class Discoverer {
public:
    struct Source {
        std::string name;
        std::string url;
    };

    explicit Discoverer(MessageRouter& router);
    ~Discoverer();
    Discoverer(const Discoverer&) = delete;
    Discoverer& operator=(const Discoverer&) = delete;

    StatusT onDiscovererInfo(MessageRouter& router, msg_ndi_discoverer_info& message);
    StatusT onDiscoveredSrc(MessageRouter& router, msg_ndi_discovered_src& message);

    // The checksum of a URL as message 182 carries it.
    static uint32_t urlChecksum(const char* text, size_t length);

private:
    void createFinder();
    void stopSearching();

    bool mWanted = false;
    NDIlib_find_instance_type* mFinder = nullptr;
    std::vector<Source> mSources;
    bool mUseServers = false;
    std::string mServers;
    MessageRouter& mRouter;
    MessageRouter::DmabufCallbackReadWrite<msg_ndi_discoverer_info> mInfo;
    MessageRouter::DmabufCallbackReadWrite<msg_ndi_discovered_src> mSource;
};

} // namespace NdiRx
