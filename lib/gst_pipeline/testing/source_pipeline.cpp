/*
 * Runs a DmaSrcElement into a sink under direct control of a test, and makes the memory, message
 * words and configuration to feed it. The pipeline has to be built before configure(), which sets
 * caps on the filter made there, and play() follows. Samples are then taken with pull(), which
 * like eos() needs the sink to be an appsink.
 */
#include "gst_pipeline/testing/source_pipeline.h"

#include <sys/mman.h>
#include <unistd.h>

#include "util/log.h"

namespace Testing {

SourcePipeline::SourcePipeline(MessageRouter& router, const char* sinkFactory)
    : AppSrcPipelineBase(router),
      source(router, *this, "dmasrc"),
      mSinkFactory(sinkFactory)
{ }

StatusT SourcePipeline::buildPipeline()
{
    caps.make("capsfilter", "caps");
    sink.make(mSinkFactory.c_str(), "sink");
    // The sink keeps no last buffer, so every frame goes back once handled.
    g_object_set(sink.element(), "sync", FALSE, "enable-last-sample", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(mPipeline.get()), source.element(), caps.element(), sink.element(), nullptr);
    return gst_element_link_many(source.element(), caps.element(), sink.element(), nullptr) ? STATUS_OK : STATUS_FAILED;
}

void SourcePipeline::printStats()
{
    LOG_INFO << source.stats();
}

StatusT SourcePipeline::configure(PipelineConfig& config)
{
    const StatusT status = source.configure(config);
    // Caps are set only once the source has accepted the configuration.
    return status != STATUS_OK ? status : source.setCaps(config, caps);
}

bool SourcePipeline::play()
{
    // A change still in progress counts as success, as a live pipeline may finish it only later.
    return gst_element_set_state(mPipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

GstPtr<GstSample> SourcePipeline::pull(GstClockTime timeout)
{
    // Null can mean either a timeout or the end of the stream; eos() tells them apart.
    return GstPtr<GstSample>(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.element()), timeout));
}

bool SourcePipeline::eos()
{
    // Also true while the appsink is not yet in PAUSED or PLAYING.
    return gst_app_sink_is_eos(GST_APP_SINK(sink.element()));
}

Fd makeMemfd(uint64_t size, uint8_t seed)
{
    Fd fd(memfd_create("test-frame", MFD_CLOEXEC));
    if (!fd.valid() || ftruncate(fd.get(), off_t(size)) != 0)
        return Fd();
    // With seed 0 the file keeps the zeros from ftruncate, not the offset pattern. With seed 5,
    // offset 0 holds 5 and offset 251 wraps to 0.
    if (seed) {
        std::vector<uint8_t> bytes(size);
        for (uint64_t i = 0; i < size; ++i)
            bytes[i] = uint8_t(i + seed);
        // A short write counts as failure.
        if (pwrite(fd.get(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
            return Fd();
    }
    return fd;
}

std::vector<uint32_t> frameWords(uint32_t address, uint32_t length, uint32_t frameId, uint32_t word5, uint32_t word6)
{
    // Words 2 and 3 are always 0, which puts the frame id at index 4.
    return {address, length, 0, 0, frameId, word5, word6};
}

PipelineConfig rawConfig(uint32_t videoFormat)
{
    PipelineConfig config;
    config.mMode = PipelineConfig::Mode::Encode;
    config.mVideoFormat = PackedVideoFormat(videoFormat);
    config.mFrameRate = FrameRate::Fps30;
    config.mPlaneSeparation = PlaneSeparation::Lines1088;
    config.mStride = BufferStride::Bytes1024;
    return config;
}

} // namespace Testing
