/*
 * Runs an NDI finder on the co-processor's request and writes the answers into the request
 * messages themselves. onDiscovererInfo starts, restarts or stops the finder and refreshes
 * mSources; onDiscoveredSrc then reads that list by index without asking NDI again. An index
 * therefore holds only until the next info message, which may replace the list.
 */
#include "ndi/discoverer.h"

#include <cstring>

#include "Processing.NDI.Lib.h"
#include "message_router/message_catalogue.h"
#include "ndi/server_list.h"
#include "util/crc32.h"
#include "util/log.h"

namespace NdiRx {

namespace {

constexpr uint32_t kNoSource = 0xFFFFFFFF;

// Copies at most 127 bytes and a terminator into a zeroed field of 128.
void copyText(char (&field)[128], const std::string& text)
{
    memset(field, 0, sizeof field);
    memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

} // namespace

Discoverer::Discoverer(MessageRouter& router)
    : mRouter(router),
      mInfo(CoproCtrl::NDI_DISCOVERER_INFO,
            [this](MessageRouter& r, msg_ndi_discoverer_info& m) { return onDiscovererInfo(r, m); }),
      mSource(CoproCtrl::NDI_DISCOVERED_SOURCE,
              [this](MessageRouter& r, msg_ndi_discovered_src& m) { return onDiscoveredSrc(r, m); })
{
    CHECK_STATUS(mRouter.registerCallback(mInfo));
    CHECK_STATUS(mRouter.registerCallback(mSource));
}

Discoverer::~Discoverer()
{
    // Unregistering comes first so that no message can start a new finder after stopSearching.
    CHECK_STATUS(mRouter.unregisterCallback(mInfo));
    CHECK_STATUS(mRouter.unregisterCallback(mSource));
    stopSearching();
}

uint32_t Discoverer::urlChecksum(const char* text, size_t length)
{
    return crc32(0xFFFFFFFFu, text, static_cast<uint32_t>(length));
}

StatusT Discoverer::onDiscovererInfo(MessageRouter&, msg_ndi_discoverer_info& message)
{
    mWanted = (reinterpret_cast<const uint8_t*>(&message.state)[0] & 1) != 0;
    // The field need not be terminated: a list that fills all 128 bytes is taken whole.
    const std::string servers(message.servers, strnlen(message.servers, sizeof message.servers));
    const bool useServers = message.useServers != 0;
    const bool changed = useServers != mUseServers || servers != mServers;
    mUseServers = useServers;
    mServers = servers;

    // The state answered: 0 when off and already stopped, 1 when the finder runs on unchanged, 2
    // when it was stopped or could not be created, 3 when it was created or its sources were read
    // anew. A repeated wish gives 1, or 3 if the wait below reports sources.
    uint32_t state = 0;
    if (mWanted && (changed || !mFinder)) {
        if (changed)
            stopSearching();
        createFinder();
        state = mFinder ? 3 : 2;
    } else if (mWanted) {
        state = 1;
    } else if (mFinder) {
        stopSearching();
        state = 2;
    }
    // Waits at most 1 ms, holding up the router's thread meanwhile; without a change the earlier
    // list stays.
    if (mFinder && NDIlib_find_wait_for_sources(mFinder, 1)) {
        uint32_t count = 0;
        // NDI owns the returned array and its strings, so they are copied into mSources.
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources(mFinder, &count);
        mSources.clear();
        for (uint32_t i = 0; sources && i < count; ++i)
            mSources.push_back({sources[i].p_ndi_name ? sources[i].p_ndi_name : "",
                                sources[i].p_url_address ? sources[i].p_url_address : ""});
        state = 3;
    }
    message.state = state;
    message.sources = static_cast<uint32_t>(mSources.size());
    message.useServers = mUseServers ? 1 : 0;
    return STATUS_OK;
}

void Discoverer::createFinder()
{
    mSources.clear();
    std::string config;
    // A rejected list still gives a finder, with an empty configuration.
    if (mUseServers && isValidServerList(mServers))
        config = "{ \"ndi\": {\"networks\": {\"discovery\": \"" + mServers + "\"}}}";
    NDIlib_find_create_t settings{};
    settings.show_local_sources = true;
    settings.p_groups = nullptr;
    settings.p_extra_ips = nullptr;
    mFinder = NDIlib_find_create_v3(&settings, config.c_str());
    LOG_INFO << "create ndi find lib with config: " << config;
}

void Discoverer::stopSearching()
{
    if (!mFinder)
        return;
    LOG_INFO << "stop searching for ndi sources.";
    mSources.clear();
    NDIlib_find_destroy(mFinder);
    mFinder = nullptr;
}

StatusT Discoverer::onDiscoveredSrc(MessageRouter&, msg_ndi_discovered_src& message)
{
    // Saved first, because the answer overwrites the request.
    const uint32_t index = message.index;
    memset(&message, 0, sizeof message);
    if (index < mSources.size()) {
        const Source& source = mSources[index];
        message.index = index;
        copyText(message.name, source.name);
        copyText(message.url, source.url);
        // Taken over the URL as sent, so one cut to 127 bytes still matches its checksum.
        message.checksum = urlChecksum(message.url, static_cast<uint32_t>(strlen(message.url)));
        LOG_INFO << "NDI " << index << " -> " << message.name << " @ " << message.url;
    } else {
        LOG_ERROR << "Tried to query source " << index << " but num sources = " << mSources.size();
        message.index = kNoSource;
    }
    return STATUS_OK;
}

} // namespace NdiRx
