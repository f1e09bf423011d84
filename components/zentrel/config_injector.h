#pragma once

#include <memory>
#include <mutex>

#include "zentrel/config_injector_interface.h"

class PipelineBase;

// Turns what the ZARP receive source learns of the stream (video format,
// audio channels) into a new configuration and offers it to the program's
// configuration: stored, the pipeline is stopped for a restart; not taken
// because the pipeline takes no stored configuration, it is applied live.
//
// Threads: injections come on the socket client's thread; start and stop on
// the main thread. The mutex makes stop wait for an injection in progress.
class ZarpRxConfigInjector : public ConfigInjectorInterface {
public:
    ZarpRxConfigInjector(Client* client, PipelineBase* pipeline);

    void start() override;
    void stop() override;
    StatusT injectVideoFormat(uint32_t size, uint32_t frameRate, uint32_t codec, uint8_t bufferFormat,
                              uint8_t interlaced) override;
    StatusT injectAudioChannels(uint32_t channels, uint32_t, uint32_t) override;

private:
    template <class Change>
    StatusT inject(Change change);

    // Guards the members below.
    std::mutex mMutex;
    bool mStarted = false;
    Client* mClient;
    PipelineBase* mPipeline;
};

// An injector for the ZARP receive type (14); null for every other type.
std::unique_ptr<ConfigInjectorInterface> createConfigInjector(int type, ConfigInjectorInterface::Client* client,
                                                              PipelineBase* pipeline);
