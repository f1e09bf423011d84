/*
 * Carries stream properties learned at run time into the configuration. Both inject methods only
 * describe their change as a lambda; inject() takes the client's current configuration, runs the
 * lambda on it, offers the result back and acts on the status: STATUS_EXIT stops the pipeline,
 * STATUS_NOT_READY applies the configuration to it live, and other results are just returned.
 * start() must come first, and stop() or a stored change ends the injections.
 */
#include "config_injector.h"

#include "gst_pipeline/pipeline.h"
#include "pipeline_types.h"
#include "util/log.h"

ZarpRxConfigInjector::ZarpRxConfigInjector(Client* client, PipelineBase* pipeline)
    : mClient(client),
      mPipeline(pipeline)
{ }

void ZarpRxConfigInjector::start()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPipeline)
        mPipeline->setConfigInjector(this);
    mStarted = true;
}

void ZarpRxConfigInjector::stop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStarted = false;
    if (mPipeline)
        mPipeline->setConfigInjector(nullptr);
}

template <class Change>
StatusT ZarpRxConfigInjector::inject(Change change)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStarted || !mClient || !mPipeline)
        return STATUS_FAILED;
    PipelineConfig config = mClient->getConfig();
    if (config.mType != PipelineConfig::Type::StreamRxZARP) {
        LOG_ERROR << "ConfigInjector flow currently only supported in ZARP RX pipeline";
        return STATUS_NOT_IMPLEMENTED;
    }
    change(config);
    const StatusT result = mClient->injectConfig(config);
    // A local copy lets the lambdas capture the pointer by value and not touch the injector's
    // members when they run.
    PipelineBase* pipeline = mPipeline;
    if (result == STATUS_EXIT) {
        // Stored: the program restarts with it; nothing more to offer.
        mClient = nullptr;
        pipeline->invoke([pipeline] { (void)pipeline->stop(); });
    } else if (result == STATUS_NOT_READY) {
        pipeline->invoke([pipeline, config]() mutable { (void)applyPipelineConfig(*pipeline, config); });
    }
    return result;
}

StatusT ZarpRxConfigInjector::injectVideoFormat(uint32_t size, uint32_t frameRate, uint32_t codec, uint8_t bufferFormat,
                                                uint8_t interlaced)
{
    return inject([&](PipelineConfig& config) {
        if (!config.mCodecConfig) {
            config.mCodecConfig = std::make_unique<CodecConfig>();
            config.mCodecConfig->mScalingList = 1;
        }
        // Bits 27 to 29 survive from the old word: size 0x21CF0 with format 19 and kept bit 28
        // gives 0x121CF013.
        const uint32_t kept = config.mVideoFormat.word & 0x38000000;
        config.mVideoFormat = PackedVideoFormat(bufferFormat | ((size & 0x7FFFF) << 8) | kept
                                                | (interlaced ? 1u << 30 : 0u));
        config.mFrameRate = static_cast<FrameRate>(frameRate);
        config.mCodecConfig->mCodec = static_cast<CodecConfig::Codec>(codec);
    });
}

StatusT ZarpRxConfigInjector::injectAudioChannels(uint32_t channels, uint32_t, uint32_t)
{
    return inject([&](PipelineConfig& config) {
        config.mAudioCount = static_cast<uint8_t>(channels & 0xFF);
        // Sets one bit per channel, so 2 channels give 0x3 and 16 give 0xFFFF; the remainder keeps
        // the shift below 32.
        config.mAudioMask = static_cast<uint16_t>(((1u << (channels % 32)) - 1) & 0xFFFF);
    });
}

std::unique_ptr<ConfigInjectorInterface> createConfigInjector(int type, ConfigInjectorInterface::Client* client,
                                                              PipelineBase* pipeline)
{
    if (type != kTypeStreamRxZarp)
        return nullptr;
    return std::make_unique<ZarpRxConfigInjector>(client, pipeline);
}
