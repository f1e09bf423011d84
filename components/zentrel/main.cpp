// zentrel, the video pipeline service: one run builds exactly one pipeline of
// the type its options name, runs it until it ends, optionally waits for a
// reconfiguration, and exits. A configuration changed by the co-processor is
// written to the configuration file and takes effect when the program is
// started again.
#include <gst/gst.h>
#include <gst/video/video-color.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/alsa_switch.h"
#include "config_handler.h"
#include "config_injector.h"
#include "configuration.h"
#include "configuration_file.h"
#include "default_stream_keys.h"
#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/config_printers.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_service.h"
#include "gst_pipeline/stream_url.h"
#include "message_router/ipi_driver.h"
#include "message_router/router.h"
#include "options.h"
#include "pipeline_types.h"
#include "rtmp_delegation.h"
#include "util/log.h"

namespace {

// SIGINT, served on the "service" thread only: it stops the running
// pipeline, or ends the wait for a reconfiguration, through the pipeline's
// own main loop. One that comes before either is remembered, so the program
// then neither runs nor waits.
class CtrlC : public SigEvent {
public:
    CtrlC(int signal, Dispatcher* dispatcher)
        : SigEvent(signal, dispatcher)
    { }

    // main thread: the pipeline whose run (running) or wait a SIGINT ends;
    // null between them. False when a SIGINT has already come.
    bool setPipeline(PipelineBase* pipeline, bool running)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPipeline = pipeline;
        mRunning = running;
        return !mInterrupted;
    }

    // service thread
    void onEvent() override
    {
        LOG_INFO << "\nCtrl-C pressed";
        std::lock_guard<std::mutex> lock(mMutex);
        mInterrupted = true;
        PipelineBase* pipeline = mPipeline;
        if (!pipeline)
            return;
        if (mRunning)
            pipeline->invoke([pipeline] { (void)pipeline->stop(); });
        else
            pipeline->invoke([pipeline] { pipeline->quitMainLoop(); });
    }

private:
    // Guards the members below.
    std::mutex mMutex;
    PipelineBase* mPipeline = nullptr;
    bool mRunning = false;
    bool mInterrupted = false;
};

bool streamType(int type)
{
    return type == kTypeStreamTxRtmp || type == kTypeStreamTxRtmps || type == kTypeStreamTxSrt || type == kTypeStreamTx;
}

// The send type that the stream URL's scheme names.
int repickType(const PipelineOptions& options)
{
    const std::string* url = getOptionValue<std::string>(options, kOptStreamUrl);
    switch (streamUrlScheme(url ? url->c_str() : nullptr, 1)) {
    case 2:
        return kTypeStreamTxRtmps;
    case 3:
        return kTypeUnknown;
    case 4:
        return kTypeStreamTxSrt;
    default:
        return kTypeStreamTxRtmp;
    }
}

template <typename T>
T optionOr(const PipelineOptions& options, uint32_t id, T fallback)
{
    const T* value = getOptionValue<T>(options, id);
    return value ? *value : fallback;
}

void fillConfiguration(PipelineConfig& config, PipelineBase& pipeline, const Options& options)
{
    const PipelineOptions& opts = options.pipelineOptions;
    CHECK_STATUS(pipeline.getDefaultConfig(config));
    config.mNoInput = optionOr<bool>(opts, kOptNoInput, false);
    config.mTalkbackTx = optionOr<bool>(opts, kOptTalkbackTx, false);
    config.mModel = optionOr<std::string>(opts, kOptModel, "");
    config.mUserName = optionOr<std::string>(opts, kOptUserName, "");
    config.mSystemVersion = optionOr<std::string>(opts, kOptSystemVersion, "");
    config.mDeviceId = optionOr<std::string>(opts, kOptDeviceId, "");
    config.mDeviceZid = optionOr<std::string>(opts, kOptDeviceZid, "");

    // Sizes beyond the packed fields are cut to them, never spilt into the
    // neighbouring fields.
    uint32_t word = config.mVideoFormat.word & 0x380000FF;
    word |= ((options.width / 8) & 0x3FF) << 8;
    word |= ((options.height / 8) & 0x1FF) << 18;
    word |= options.interlaced ? 1u << 30 : 0;
    config.mVideoFormat = PackedVideoFormat(word);

    if (options.frameRateDenominator != 0)
        config.mFrameRate = static_cast<FrameRate>(
            frameRateFromFps(static_cast<int>(options.frameRateNumerator / options.frameRateDenominator)));
    if (options.inputFrameRateNumeratorGiven && options.inputFrameRateDenominatorGiven
        && options.inputFrameRateNumerator != 0 && options.inputFrameRateDenominator != 0)
        config.mInputFrameRate = static_cast<FrameRate>(
            frameRateFromFps(static_cast<int>(options.inputFrameRateNumerator / options.inputFrameRateDenominator)));
    else
        config.mInputFrameRate.reset();
    GstVideoColorimetry colorimetry;
    if (gst_video_colorimetry_from_string(&colorimetry, options.colorimetry.c_str()))
        config.mColorimetry = colorimetry;
    else
        LOG_WARNING << "Failed gst_video_colorimetry_from_string for '" << options.colorimetry << "'";
    config.mLatencyInsensitive = options.latencyInsensitive;
    config.mAudioCount = static_cast<uint8_t>(optionOr<unsigned int>(opts, kOptAudioCount, 2) & 0xFF);
    config.mAudioMask = static_cast<uint16_t>(optionOr<unsigned int>(opts, kOptAudioMask, 3) & 0xFFFF);
    config.mNdiSrcName = options.ndiSrcName;
    config.mNoNdiPreview = optionOr<bool>(opts, kOptNoNdiPreview, false);
    config.mAudioCodec = static_cast<AudioCodec>(optionOr<unsigned int>(opts, kOptAudioCodec, 0));
    if (options.bufferFormat != 0)
        config.mVideoFormat = PackedVideoFormat((config.mVideoFormat.word & 0x7FFFFF00) | options.bufferFormat);
    config.mMaxFrames = options.count;
    config.mPlaneSeparation = static_cast<PlaneSeparation>(options.planeSeparation);
    config.mStride = static_cast<BufferStride>(options.stride);
    config.mLiveCloudUpload = optionOr<bool>(opts, kOptIpcSink, false);

    if (options.streamTarget != 0) {
        const std::string* given = getOptionValue<std::string>(opts, kOptStreamKey);
        const std::optional<std::string> fallback = given
            ? std::nullopt
            : defaultStreamKey(static_cast<StreamingTarget>(options.streamTarget));
        const char* key = given ? given->c_str() : fallback ? fallback->c_str() : nullptr;
        auto url = std::make_unique<StreamUrlParser>();
        if (const std::string* text = getOptionValue<std::string>(opts, kOptStreamUrl))
            url->parse(text->c_str());
        else
            url->setDefaultTarget(options.streamTarget, 0, key);
        if (url->mValid) {
            const std::string* ip = getOptionValue<std::string>(opts, kOptIpServer);
            url->setIp(ip ? ip->c_str() : nullptr);
            config.mStreamUrl = std::move(url);
        }
    }

    const CodecConfig::Codec codec = options.useH265 ? CodecConfig::Codec::H265 : CodecConfig::Codec::H264;
    auto built = makeCodecConfig(config, codec, static_cast<QualityPreset>(options.qualityPreset),
                                 static_cast<uint16_t>(options.targetBitrate & 0xFFFF));
    if (!built)
        return;
    if (options.extraStaticConfig)
        built->mExtraStaticConfig = true;
    if (options.rateControl != -1) {
        built->mRateControl = static_cast<RateControl>(options.rateControl);
        built->mBitrate = options.targetBitrate;
    }
    if (const unsigned int* gop = getOptionValue<unsigned int>(opts, kOptGopLength))
        built->mGopLength = *gop;
    if (const unsigned int* bFrames = getOptionValue<unsigned int>(opts, kOptBFrameCount))
        built->mBFrames = *bFrames;
    if (const auto* sizes = getOptionValue<std::array<unsigned int, 3>>(opts, kOptMaxPictureSizes)) {
        built->mMaxPictureSizes = {(*sizes)[0], (*sizes)[1], (*sizes)[2]};
        LOG_INFO << "Override Max Picture Sizes I=" << (*sizes)[0] << " P=" << (*sizes)[1] << " B=" << (*sizes)[2];
    }
    if (const auto* qp = getOptionValue<std::array<int, 3>>(opts, kOptEncodeQp)) {
        built->mQuantIFrames = (*qp)[0];
        built->mMinQp = (*qp)[1];
        built->mMaxQp = (*qp)[2];
        LOG_INFO << "Override initQP=" << (*qp)[0] << " minQP=" << (*qp)[1] << " maxQP=" << (*qp)[2];
    }
    config.mCodecConfig = std::move(built);
}

// Everything after the framework is up; the status to exit with.
StatusT runPipeline(Options& options, Router& router, Dispatcher* serviceDispatcher, CtrlC& ctrlC, const char* name,
                    IpiInterface& mailbox, std::unique_ptr<IpiInterface>& mailboxOwner)
{
    (void)mailbox;
    int type = options.type;
    if (streamType(type))
        type = repickType(options.pipelineOptions);

    std::unique_ptr<PipelineBase> pipeline = createPipeline(router, type, options.pipelineOptions, serviceDispatcher);
    if (!pipeline) {
        LOG_ERROR << "Failed to create pipeline";
        return 1;
    }
    PipelineBase* running = pipeline.get();
    auto handler = std::make_unique<ZentrelService::ConfigHandler>(router);
    handler->setConfirmedCallback([running] { running->onConfigurationConfirmed(); });
    auto configuration = std::make_unique<Configuration>(running, name);
    if (type == kTypeDecodeTest || type == kTypePlayback)
        configuration->setRestartWhilePlaying(true);
    if (type == kTypeStreamTxRtmp || type == kTypeStreamTxZarp || type == kTypeStreamTxZarpLocal
        || type == kTypeStreamTxRtmps || type == kTypeStreamTxNdi || type == kTypeStreamTxSrt || type == kTypeStreamTx)
        (void)setMicLineSwitch(false);
    if (streamType(type))
        configuration->setOrvikRtmpInterface(std::make_shared<OrvikRtmpDelegation>());

    LOG_INFO << "Build pipeline";
    StatusT status = pipeline->build();
    bool configured = false;
    if (status == STATUS_OK) {
        PipelineConfig& config = configuration->config();
        fillConfiguration(config, *pipeline, options);
        LOG_INFO << "configuration: " << pipelineTypeName(type) << " (" << type << "): " << config;
        PipelineConfig applied(config);
        status = applyPipelineConfig(*pipeline, applied);
        if (status != STATUS_OK) {
            const std::string stars(77, '*');
            LOG_ERROR << "\n\n\n"
                      << stars << "\nFailed to apply configuration (will "
                      << (pipeline->allowReconfiguration() ? "" : "NOT ") << "allow config)\n"
                      << stars << "\n\n";
        } else {
            configured = true;
        }
    }
    handler->setClient(configuration.get());
    std::unique_ptr<ConfigInjectorInterface> injector = createConfigInjector(type, configuration.get(), running);
    if (injector)
        injector->start();

    if (configured && ctrlC.setPipeline(running, true)) {
        pipeline->onRunStart();
        status = pipeline->run();
    }
    ctrlC.setPipeline(nullptr, false);

    pipeline->printStats();
    pipeline->onRunEnd();
    if (pipeline->allowReconfiguration()) {
        unsigned seconds = pipeline->reconfigurationWaitSeconds();
        if (seconds <= 14)
            seconds = 15;
        LOG_INFO << "Waiting " << seconds << "s for reconfiguration...";
        // The main loop runs meanwhile: a configuration message's re-apply
        // is done here, on the pipeline's own thread. The log tells a wait
        // that ran its time from one that a SIGINT or the pipeline ended.
        if (ctrlC.setPipeline(running, false) && pipeline->runMainLoopFor(seconds))
            LOG_INFO << "No reconfiguration came in " << seconds << "s";
        ctrlC.setPipeline(nullptr, false);
    }
    handler->setClient(nullptr);
    if (injector)
        injector->stop();
    LOG_INFO << "cleaning up - returning " << status;
    injector.reset();
    // No configuration message reaches the configuration or the pipeline
    // from here on.
    handler.reset();
    // The pipeline's threads (its streaming threads, and the socket client's
    // deliveries to its source) hand buffers to the mailbox and query it
    // until the pipeline has gone: the mailbox goes last.
    pipeline.reset();
    configuration.reset();
    mailboxOwner.reset();
    return status;
}

} // namespace

// The stream URL and key that the co-processor stored (Configuration's key
// files, readable by their owner only), for a command line that names
// neither: the init script no longer passes them as options, so that no
// process list shows them. A file that is missing, empty or not of the
// stored form gives nothing.
void addStoredStreamSettings(Options& options)
{
    const struct {
        uint32_t option;
        const char* path;
        const char* prefix;
    } files[] = {
        {kOptStreamUrl, Configuration::kStreamUrlPath, Configuration::kStreamUrlPrefix},
        {kOptStreamKey, Configuration::kStreamKeyPath, Configuration::kStreamKeyPrefix},
    };
    for (const auto& file : files) {
        std::string value;
        if (getOptionValue<std::string>(options.pipelineOptions, file.option)
            || readKeyFile(file.path, file.prefix, value) != KeyFileRead::kValue || value.empty())
            continue;
        options.pipelineOptions.push_back(std::make_shared<PipelineOptionValue<std::string>>(file.option, value));
    }
}

int main(int argc, char** argv)
{
    Options options(argv[0]);
    if (options.parse(argc, argv) != STATUS_OK)
        return 1;
    addStoredStreamSettings(options);
    PipelineServiceSetup setup;
    setup.debug = options.debug;
    setup.verbose = options.verbose;
    setup.syslog = options.syslog;
    setup.eventsThread = "videoEvents";
    setup.device = options.commsPath.c_str();
    return runPipelineService<CtrlC>(argc, argv, setup,
                                     [&options](Router& router, Dispatcher* serviceDispatcher, CtrlC& ctrlC,
                                                const char* name, std::unique_ptr<IpiInterface>& mailbox) {
                                         return runPipeline(options, router, serviceDispatcher, ctrlC, name, *mailbox,
                                                            mailbox);
                                     });
}
