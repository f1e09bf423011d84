#pragma once

#include <gst/gst.h>

#include <memory>

#include "gst_pipeline/capture_loss_probe.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// The audio branch of the streaming pipelines: the bin "audioObjBin" with an
// audio source (ALSA capture, or a silent test generator), the AAC encoder
// "audioCodec" and, on request, an identity "encProbeIdentity" as a probe
// point, offering the encoded stream on its ghost pad "src".
//
//   AudioObj audio(useTestSource, withProbe);
//   audio.addToPipeline();                 // fill and wire the bin
//   audio.addTo(pipelineBin);              // the pipeline takes the bin
//   gst_element_link(audio.bin(), muxer);
//   audio.configure(config);
//
// Threads: every call on the thread that builds the pipeline.
class AudioObj {
public:
    AudioObj(bool testSource, bool withProbe);
    // Releases the bin unless a pipeline took it.
    ~AudioObj();
    AudioObj(const AudioObj&) = delete;
    AudioObj& operator=(const AudioObj&) = delete;

    Element& sourceElement() { return mSource; }
    // The identity "encProbeIdentity" after the encoder; null without it.
    GstElement* encoderProbeElement() const { return mProbe ? mProbe->element() : nullptr; }
    GstElement* bin() const { return mBin; }

    // Adds and links the elements and the ghost pad "src"; STATUS_OK.
    StatusT addToPipeline();
    // STATUS_INVALID_PARAMETER for an unsupported frame-rate code.
    StatusT configure(PipelineConfig& config);
    // Hands the bin to the pipeline's bin; STATUS_FAILED when it is refused.
    // The object gives up its ownership in either case.
    StatusT addTo(GstElement* pipelineBin);

    // Captured samples lost so far (0 with the test source).
    uint64_t lostCaptureSamples() const { return mCaptureLoss.lostSamples(); }

    // 1024-sample buffers at 48 kHz that last as long as maxFrames video
    // frames at numerator/denominator, rounded down.
    static uint32_t bufferCountForFrames(uint32_t maxFrames, uint32_t numerator, uint32_t denominator);

private:
    bool mTestSource;
    // Declared before the elements, so that it goes after them.
    CaptureLossProbe mCaptureLoss;
    Element mEncoder;
    std::unique_ptr<Element> mProbe;
    Element mSource;
    // Owned until addTo(); holds the floating reference made by gst_bin_new.
    GstElement* mOwnedBin = nullptr;
    GstElement* mBin = nullptr;
};
