// tolvex, the talkback audio service: the talkback AAC that nubrix forwards
// from the cloud is decoded to PCM and handed to the co-processor. One run
// builds the pipeline of the type its options name, runs it until it ends and
// exits; kormax starts it again when it is wanted.
#include <gst/gst.h>

#include <memory>

#include "gst_pipeline/audio_pipeline_config.h"
#include "gst_pipeline/audio_service.h"
#include "gst_pipeline/pipeline.h"
#include "options.h"
#include "talkback_pipelines.h"
#include "util/log.h"

using namespace Talkback;

namespace {

constexpr const char* kSimulationFile = "/tmp/sample1.aac";

std::unique_ptr<PipelineBase> makeTalkbackPipeline(MessageRouter& router, int type, const PipelineOptions& options)
{
    switch (type) {
    case kTypeUnknown:
        return std::make_unique<EmptyPipeline>();
    case kTypeZarpTalkbackRx:
        return std::make_unique<ZarpTalkbackRxPipeline>(router, options);
    case kTypeZarpTalkbackRxSimulation:
        return std::make_unique<ZarpTalkbackRxPipelineSim>(router, options, kSimulationFile);
    default:
        return nullptr;
    }
}

unsigned int optionOr(const PipelineOptions& options, uint32_t id, unsigned int fallback)
{
    const unsigned int* value = getOptionValue<unsigned int>(options, id);
    return value ? *value : fallback;
}

// Everything after the framework is up; the status to exit with.
StatusT runPipeline(const Options& options, Router& router, PipelineCtrlC& ctrlC,
                    std::unique_ptr<IpiInterface>& mailbox)
{
    std::unique_ptr<PipelineBase> pipeline = makeTalkbackPipeline(router, options.type, options.pipelineOptions);
    if (!pipeline) {
        LOG_ERROR << "Failed to create pipeline";
        return 1;
    }
    auto config = std::make_unique<AudioPipelineConfig>();
    LOG_INFO << "Build pipeline";
    StatusT status = pipeline->build();
    if (status == STATUS_OK) {
        const PipelineOptions& opts = options.pipelineOptions;
        // Values beyond a field's width are cut to its low bits.
        const StatusT valid = config->set(uint8_t(optionOr(opts, kTalkbackOptionOutCount, 2)),
                                          uint16_t(optionOr(opts, kTalkbackOptionOutSampleRate, 48000)),
                                          uint16_t(optionOr(opts, kTalkbackOptionOutSampleNum, 1024)),
                                          uint8_t(optionOr(opts, kTalkbackOptionOutBitWidth, 16)), true);
        const char* name = pipelineTypeName(options.type);
        if (valid == STATUS_OK) {
            LOG_INFO << "configuration: " << name << " (" << options.type << "): " << *config;
            status = applyPipelineConfig(*pipeline, *config);
        } else {
            LOG_INFO << "Unavailable configuration: " << name << " (" << options.type << "): " << *config;
            status = STATUS_INVALID_PARAMETER;
        }
    }
    status = runConfiguredPipeline(*pipeline, ctrlC, status);
    if (pipeline->allowReconfiguration())
        sleepSeconds(15);

    LOG_INFO << "cleaning up - returning " << status;
    stopStreamingAndReception(*pipeline, mailbox);
    config.reset();
    pipeline.reset();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    Options options(argv[0]);
    if (options.parse(argc, argv) != STATUS_OK)
        exit(1);
    return runAudioService(
        argc, argv, audioServiceSetup(options, "talkbackEvents"),
        [&options](Router& router, PipelineCtrlC& ctrlC, const char*, std::unique_ptr<IpiInterface>& mailbox) {
            return runPipeline(options, router, ctrlC, mailbox);
        });
}
