// zentrel, the video pipeline service: one run builds exactly one pipeline of
// the type its options name, runs it until it ends, optionally waits for a
// reconfiguration, and exits. A configuration changed by the co-processor is
// written to the configuration file and takes effect when the program is
// started again.
#include <gst/gst.h>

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
#include "configuration_from_options.h"
#include "gst_pipeline/config_printers.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_service.h"
#include "stream_url/stream_url.h"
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
    switch (streamUrlScheme(url ? url->c_str() : nullptr, StreamProtocol::RTMP)) {
    case StreamProtocol::RTMPS:
        return kTypeStreamTxRtmps;
    case StreamProtocol::RTSP:
        return kTypeUnknown;
    case StreamProtocol::SRT:
        return kTypeStreamTxSrt;
    default:
        return kTypeStreamTxRtmp;
    }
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
        CHECK_STATUS(pipeline->getDefaultConfig(config));
        applyCommandLineOptions(config, options);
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
