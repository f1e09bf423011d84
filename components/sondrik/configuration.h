#pragma once

#include <string>

#include "config_handler.h"
#include "gst_pipeline/audio_pipeline_config.h"

class PipelineBase;

namespace AudioPipeline {

// sondrik's current encoder settings and their defaults file. A request that
// changes them is written to the file (where the init script builds the next
// start's options from) and becomes current once the file is safely
// replaced; the running pipeline keeps its settings.
//
// Threads: set up by main, then used only on the mailbox event thread.
class Configuration : public ConfigHandler::Client {
public:
    Configuration(PipelineBase* pipeline, const char* serviceName);

    StatusT onConfigSet(const msg_audio_codec_config& message) override;

    // Replaces the defaults file ("/etc/default/<service>" when it exists,
    // else "./sondrik.conf") with the configuration's two lines, then makes
    // it current: STATUS_EXIT on success, STATUS_NOT_AVAILABLE when no
    // temporary file can be made beside it, STATUS_NOT_READY when writing
    // fails; on failure file and current settings stay as they were.
    StatusT writeDefaults(const AudioPipelineConfig& config);

    // The defaults file's content for a configuration.
    static std::string defaultsText(const AudioPipelineConfig& config);

    AudioPipelineConfig& current() { return mCurrent; }
    std::string defaultsPath() const;

private:
    AudioPipelineConfig mCurrent;
    std::string mServiceName;
};

} // namespace AudioPipeline
