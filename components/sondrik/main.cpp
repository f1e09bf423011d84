// sondrik, the audio encoder service: the co-processor's PCM is encoded to
// AAC or AC-3 and every frame handed back to it. One run builds the encoder
// pipeline, runs it until it ends and exits; encoder settings that the
// co-processor sends are written to the defaults file and take effect when
// the program is started again.
#include <gst/gst.h>

#include <iostream>
#include <memory>
#include <string>

#include "config_handler.h"
#include "configuration.h"
#include "gst_pipeline/audio_service.h"
#include "gst_pipeline/encoder_bin.h"
#include "gst_pipeline/pipeline.h"
#include "options.h"
#include "sondrik_pipeline.h"
#include "util/log.h"

using namespace AudioPipeline;

namespace {

std::unique_ptr<PipelineBase> makePipeline(MessageRouter& router, int type, const PipelineOptions& options)
{
    switch (type) {
    case 0:
        return std::make_unique<EmptyPipeline>();
    case kPipelineTypeEnc:
        return std::make_unique<SondrikPipeline>(router, options);
    default:
        return nullptr;
    }
}

// A bit rate on the command line that the encoder would not take as it is
// is an option error (reported as one), not a rate quietly replaced when the
// encoder runs. Known once GStreamer is up; a codec without encoder is the
// pipeline's to refuse.
bool encoderTakesBitRate(const Options& options, const unsigned int* bitRate)
{
    std::string takes;
    if (options.type != kPipelineTypeEnc || !bitRate
        || (options.codecType != EncoderBin::kCodecAac && options.codecType != EncoderBin::kCodecAc3)
        || EncoderBin::takesBitRate(options.codecType, *bitRate, takes))
        return true;
    std::cout << "Invalid audio encoder bit rate '" << *bitRate << "' (" << codecTypeName(options.codecType)
              << " takes " << takes << ")\n";
    LOG_ERROR << "Audio encoder bit rate " << *bitRate << " refused (" << codecTypeName(options.codecType) << " takes "
              << takes << ")";
    return false;
}

// Everything after the framework is up; the status to exit with.
StatusT runPipeline(const Options& options, Router& router, PipelineCtrlC& ctrlC, const char* name,
                    std::unique_ptr<IpiInterface>& mailbox)
{
    const unsigned int* bitRate = getOptionValue<unsigned int>(options.pipelineOptions, kSondrikOptionBitRate);
    if (!encoderTakesBitRate(options, bitRate))
        return 1;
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
        current.setCodecType(options.codecType);
        current.setBitRate(bitRate ? *bitRate : 128000);
        LOG_INFO << "configuration: " << pipelineTypeName(options.type) << " (" << options.type << "): " << current;
        status = applyPipelineConfig(*pipeline, current);
    }
    handler->setClient(configuration.get());

    status = runConfiguredPipeline(*pipeline, ctrlC, status);

    // Waits for a configuration request in progress.
    handler->setClient(nullptr);
    LOG_INFO << "cleaning up - returning " << status;
    stopStreamingAndReception(*pipeline, mailbox);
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
    return runAudioService(
        argc, argv, audioServiceSetup(options, "audioEncEvents"),
        [&options](Router& router, PipelineCtrlC& ctrlC, const char* name, std::unique_ptr<IpiInterface>& mailbox) {
            return runPipeline(options, router, ctrlC, name, mailbox);
        });
}
