#pragma once

#include <string>

#include "gst_pipeline/element.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

// tolvex's decoding stage: capsfilter (MPEG-4 audio) -> aacparse -> faad ->
// audioconvert -> audioresample -> capsfilter (the configured PCM format),
// six elements added to the pipeline one by one and linked in that order.
class AacDecoder {
public:
    explicit AacDecoder(const std::string& name);
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

    StatusT addTo(GstElement* pipeline);
    // Input caps audio/mpeg 4; output caps from the configuration's channel
    // count, rate, format and layout.
    StatusT configure(PipelineConfig& config);

    GstElement* input() const { return mInCaps.element(); }
    GstElement* output() const { return mOutCaps.element(); }

private:
    std::string mName;
    Element mInCaps;
    Element mParse;
    Element mDecoder;
    Element mConvert;
    Element mResample;
    Element mOutCaps;
};
