#pragma once

// Test support: a pipeline of DmaSrcElement -> caps filter -> sink, and the
// small helpers the element tests share. Only tests include this.

#include <gst/app/gstappsink.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/pipeline.h"
#include "message_router/message_router.h"
#include "util/fd.h"

namespace Testing {

// The source with a caps filter "caps" and a sink made from sinkFactory
// ("appsink" unless said otherwise; a sink without sync).
class SourcePipeline : public AppSrcPipelineBase {
public:
    explicit SourcePipeline(MessageRouter& router, const char* sinkFactory = "appsink");

    StatusT buildPipeline() override;
    GstElement* getAppSrc() override { return source.element(); }
    void printStats() override;

    // configure() and setCaps() of the source.
    StatusT configure(PipelineConfig& config);
    // PLAYING without running the main loop (the test thread drives it).
    bool play();
    // The next buffer at the appsink, or null after the timeout.
    GstPtr<GstSample> pull(GstClockTime timeout = 5 * GST_SECOND);
    bool eos();

    DmaSrcElement source;
    Element caps;
    Element sink;

private:
    std::string mSinkFactory;
};

// A memfd of size bytes, each byte the low byte of its offset plus seed.
Fd makeMemfd(uint64_t size, uint8_t seed = 0);

// The co-processor's frame message words: address, length, frame id, and
// word 5 and 6 (timecode of raw frames, counters of coded ones).
std::vector<uint32_t> frameWords(uint32_t address, uint32_t length, uint32_t frameId, uint32_t word5 = 0,
                                 uint32_t word6 = 0);

// A raw-video configuration: encode mode with the format word, 30 frames per
// second, planes 1088 lines apart with a 1024-byte stride.
PipelineConfig rawConfig(uint32_t videoFormat);

} // namespace Testing
