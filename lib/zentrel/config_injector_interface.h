#pragma once

#include <cstdint>

#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// What a receive pipeline's source offers when it learns the format of the
// stream it receives: the injector turns it into a new configuration for the
// program. Callers treat STATUS_EXIT as the end of their processing of that
// input: the pipeline is being stopped for a restart.
class ConfigInjectorInterface {
public:
    // The program's configuration, as the injector sees it.
    class Client {
    public:
        // A copy of the current configuration.
        virtual PipelineConfig getConfig() = 0;
        // 0 unchanged, STATUS_EXIT stored (restart), STATUS_NOT_READY not
        // stored because the pipeline takes no stored configuration, or the
        // failure of storing.
        virtual StatusT injectConfig(const PipelineConfig& config) = 0;

    protected:
        ~Client() = default;
    };

    virtual ~ConfigInjectorInterface() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // size: width / 8 in bits 0-9 and height / 8 in bits 10-18; frame rate a
    // FrameRate code; codec 1 H.264 or 2 H.265; interlaced 0 or 1.
    virtual StatusT injectVideoFormat(uint32_t size, uint32_t frameRate, uint32_t codec, uint8_t bufferFormat,
                                      uint8_t interlaced) = 0;
    virtual StatusT injectAudioChannels(uint32_t channels, uint32_t, uint32_t) = 0;
};
