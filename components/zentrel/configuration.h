#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "config_handler.h"
#include "gst_pipeline/pipeline_config.h"
#include "zentrel/config_injector_interface.h"

class OrvikRtmpInterface;
class PipelineBase;

// zentrel's live configuration and the one place where a new configuration
// is judged: a message equal to the current configuration changes nothing
// (0); any other is stored in the configuration file and reported as
// STATUS_EXIT, to take effect when the program is started again. Only an
// unchanged reconfigure message, and the injector when the pipeline takes
// no stored configuration, reach the running pipeline.
//
// Threads: the handler's operations run on the mailbox thread, injections on
// the socket client's thread, construction and filling on the main thread;
// every operation holds the object's mutex. Changes to the running pipeline
// go through PipelineBase::invoke; a reconfigure waits for its re-apply
// (bounded) without the mutex, so that its answer tells the result.
class Configuration final : public ZentrelService::ConfigHandler::Client, public ConfigInjectorInterface::Client {
public:
    static constexpr const char* kSearchPath = "/etc/default";
    static constexpr const char* kFallbackPath = "./zentrel.conf";
    static constexpr const char* kStreamKeyPath = "/etc/default/streamkey";
    static constexpr const char* kStreamUrlPath = "/etc/default/stream_url";
    // The first words of those files' one line, before the quoted value.
    static constexpr const char* kStreamKeyPrefix = "STREAM_KEY=";
    static constexpr const char* kStreamUrlPrefix = "STREAM_URL=";

    // The pipeline may be null; a null name stores under "zentrel".
    Configuration(PipelineBase* pipeline, const char* name);
    ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // main thread, before the configuration is shared with other threads.
    PipelineConfig& config() { return mConfig; }
    void setRestartWhilePlaying(bool on);
    // Registers for the provider's answers (only logged) and asks at once.
    void setOrvikRtmpInterface(std::shared_ptr<OrvikRtmpInterface> provider);

    StatusT onVideoConfig(msg_video_config_str& message) override;
    StatusT onStreamingConfig(msg_streaming_config_str& message) override;
    StatusT onVideoFormat(msg_video_format& format) override;
    StatusT onNdiConnectSource(msg_ndi_connect_src& message) override;
    StatusT onReconfigure(const uint8_t* word) override;
    StatusT setStreamKey(const msg_stream_key& payload) override;
    StatusT setStreamUrl(const msg_stream_url& payload) override;
    StatusT getVideoConfig(msg_video_config_str& message) override;
    StatusT getStreamingConfig(msg_streaming_config_str& message) override;
    StatusT getVideoFormat(msg_video_format& format) override;

    PipelineConfig getConfig() override;
    StatusT injectConfig(const PipelineConfig& config) override;

    // The configuration file's lines for the current configuration.
    StatusT writeSettings(std::ostream& out);
    // The path the configuration file is written to.
    std::string settingsPath() const;

private:
    // With the mutex held.
    bool refusesConfiguration() const;
    PipelineConfig candidate() const;
    void logChange(const PipelineConfig& candidate) const;
    // Validates and writes the candidate, and only then makes it current.
    StatusT store(const PipelineConfig& candidate);
    bool restartWhilePlaying() const;
    // Writes a key or URL file and records whether its value changed.
    StatusT storeTextFile(const char* path, const char* prefix, bool given, const std::string& value,
                          bool& changedFlag);

    // Guards every member below.
    mutable std::mutex mMutex;
    PipelineConfig mConfig;
    PipelineBase* mPipeline;
    std::string mName;
    bool mRestartWhilePlaying = false;
    // Set once a changed configuration is stored: the pipeline goes on with
    // the one it started with until the program is started again.
    bool mRestartPending = false;
    std::shared_ptr<OrvikRtmpInterface> mRtmpInterface;
};
