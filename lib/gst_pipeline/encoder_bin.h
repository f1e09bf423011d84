#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gst_pipeline/element.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// sondrik's encoding stage: input queue -> encoder -> caps filter -> output
// queue, four elements added to the pipeline itself (no bin of their own);
// the pipeline links its elements to the two queues. AAC is encoded by
// "faac" (raw AAC-LC frames, no mid/side coding), AC-3 by "avenc_ac3_fixed",
// both 48 kHz stereo at the configured bit rate. Any other codec has no
// encoder, and addTo() and configure() refuse it.
class EncoderBin {
public:
    static constexpr uint32_t kCodecAac = 2;
    static constexpr uint32_t kCodecAc3 = 5;

    EncoderBin(uint32_t codecType, const std::string& name);

    // Whether the codec's encoder takes the bit rate (bit/s) as it is:
    // inside the range of its "bitrate" property and, for AC-3, one of the
    // standard's rates (the encoder would quietly take the nearest, or its
    // default above the range). `takes` is set to what it takes, for the
    // refusal's text. False for a codec without encoder; needs GStreamer
    // initialised. Does not log.
    static bool takesBitRate(uint32_t codecType, uint32_t bitRate, std::string& takes);
    ~EncoderBin();
    EncoderBin(const EncoderBin&) = delete;
    EncoderBin& operator=(const EncoderBin&) = delete;

    StatusT addTo(GstElement* pipeline);
    StatusT configure(PipelineConfig& config);

    GstElement* input() const { return mInQueue.element(); }
    GstElement* output() const { return mOutQueue.element(); }
    GstElement* encoder() const { return mEncoder ? mEncoder->element() : nullptr; }
    GstElement* capsFilter() const { return mCaps.element(); }

private:
    std::string mName;
    Element mInQueue;
    uint32_t mCodecType;
    std::unique_ptr<Element> mEncoder;
    Element mCaps;
    Element mOutQueue;
};
