// sondrik, the audio encoder service: the co-processor's PCM is encoded to
// AAC or AC-3 and every frame handed back to it. One run builds the encoder
// pipeline, runs it until it ends and exits; encoder settings that the
// co-processor sends are written to the defaults file and take effect when
// the program is started again.
#include <gst/gst.h>

#include <csignal>
#include <cstdlib>
#include <libgen.h>
#include <memory>
#include <string>

#include "config_handler.h"
#include "configuration.h"
#include "event/dispatcher_thread.h"
#include "event/event_hook.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_ctrl_c.h"
#include "message_router/ipi_driver.h"
#include "message_router/message_catalogue.h"
#include "message_router/router.h"
#include "options.h"
#include "service_handler.h"
#include "sondrik_pipeline.h"
#include "util/log.h"
#include "util/os/signal.h"

using namespace AudioPipeline;

namespace {

std::unique_ptr<PipelineBase> makePipeline(MessageRouter& router, int type, const PipelineOptions& options)
{
    switch (type) {
    case 0: return std::make_unique<EmptyPipeline>();
    case kPipelineTypeEnc: return std::make_unique<SondrikPipeline>(router, options);
    default: return nullptr;
    }
}

// Everything after the framework is up; the status to exit with.
StatusT runPipeline(const Options& options, Router& router, PipelineCtrlC& ctrlC, const char* name,
                    std::unique_ptr<IpiInterface>& mailbox)
{
    std::unique_ptr<PipelineBase> pipeline = makePipeline(router, options.type, options.pipelineOptions);
    if (!pipeline) {
        LOG_ERROR << "Failed to create pipeline";
        return 1;
    }
    auto handler = std::make_unique<ConfigHandler>(router);
    auto configuration = std::make_unique<Configuration>(pipeline.get(), name);

    LOG_INFO << "Build pipeline";
    StatusT status = pipeline->build();
    if (status == STATUS_OK) {
        AudioPipelineConfig& current = configuration->current();
        const unsigned int* bitRate = getOptionValue<unsigned int>(options.pipelineOptions, kSondrikOptionBitRate);
        current.setCodecType(options.codecType);
        current.setBitRate(bitRate ? *bitRate : 128000);
        LOG_INFO << "configuration: " << pipelineTypeName(options.type) << " (" << options.type << "): " << current;
        status = applyPipelineConfig(*pipeline, current);
    }
    handler->setClient(configuration.get());

    if (status == STATUS_OK) {
        ctrlC.setPipeline(pipeline.get());
        pipeline->onRunStart();
        status = pipeline->run();
        ctrlC.setPipeline(nullptr);
    }
    pipeline->printStats();
    pipeline->onRunEnd();

    // Waits for a configuration request in progress.
    handler->setClient(nullptr);
    LOG_INFO << "cleaning up - returning " << status;
    // Streaming stops, then reception, before anything they reach goes away.
    if (pipeline->pipeline())
        gst_element_set_state(pipeline->pipeline(), GST_STATE_NULL);
    mailbox.reset();
    configuration.reset();
    handler.reset();
    pipeline.reset();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    Options options(argv[0]);
    if (options.parse(argc, argv) != STATUS_OK)
        return 1;
    setenv("GST_REGISTRY_UPDATE", "no", 0);
    if (options.debug) {
        setLogLevel(7);
        if (!options.syslog)
            setLogOutput(1);
        setenv("GST_DEBUG", "3", 0);
    } else if (options.verbose) {
        setLogLevel(6);
        if (!options.syslog)
            setLogOutput(1);
    }
    LOG_INFO << "Starting\n";

    if (blockSignal(SIGINT) != 0) {
        LOG_ERROR << "Unable to set up signal handling - exiting";
        return -1;
    }
    std::string base = argv[0];
    base = basename(base.data());

    auto events = std::make_unique<DispatcherThread>("audioEncEvents");
    auto mailbox = std::make_unique<IpiInterface>(CoproAudio::DEVICE, &events->dispatcher());
    if (mailbox->fd() < 0) {
        LOG_ERROR << "IPI Interface init failed! Exiting!";
        mailbox.reset();
        events.reset();
        return -1;
    }
    auto service = std::make_unique<DispatcherThread>("service", [] { LOG_INFO << "service thread terminating"; });
    Dispatcher* serviceDispatcher = &service->dispatcher();
    const std::string socketName = base + "_socket";
    auto serviceHandler = std::make_unique<ServiceHandler>(serviceDispatcher, socketName.c_str());
    auto ctrlC = std::make_unique<PipelineCtrlC>(SIGINT, serviceDispatcher);
    auto arming =
        std::make_unique<EventHook<PipelineCtrlC, void, Event>>(ctrlC.get(), &PipelineCtrlC::arm, serviceDispatcher);
    arming->activate();

    auto router = std::make_unique<Router>();
    router->setInterface(mailbox.get());
    mailbox->drain();
    mailbox->start();

    StatusT status;
    GError* error = nullptr;
    if (!gst_init_check(&argc, &argv, &error)) {
        LOG_ERROR << "GStreamer initialisation failed";
        if (error)
            g_error_free(error);
        status = 1;
    } else {
        status = runPipeline(options, *router, *ctrlC, base.c_str(), mailbox);
    }

    mailbox.reset();
    router.reset();
    // The socket and the signal events go once their thread has ended.
    if (service->requestStop())
        service->dispatcher().breakLoop();
    service->join();
    arming.reset();
    ctrlC.reset();
    serviceHandler.reset();
    service.reset();
    events.reset();
    return static_cast<int>(status);
}
