#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline_config.h"
#include "gst_pipeline/pipeline_option.h"

// One send pipeline's video input: the co-processor's frames through the
// DMA-buffer source, the test pattern (--fakesrc) or the no-input picture
// (--no-input), followed by the caps filter "sourceCaps". The pipeline makes
// the test source and the picture its options ask for; the input element is
// then the picture when there is one, else the test source, else the
// co-processor's frames.
//
//   StreamingInput input(router, *this);                  // constructor
//   input.makeTestSource("fakeSource");                   // --fakesrc
//   input.makeNoInputPicture(options, true);              // --no-input
//   input.addTo(bin); link input.caps() -> encoder;       // buildPipeline
//   input.configure(config, encoder, pattern);            // configureElements
class StreamingInput {
public:
    StreamingInput(MessageRouter& router, AppSrcPipelineBase& pipeline);

    void makeTestSource(const char* name);
    // The picture of --no-input-filename, else the installed one. No picture
    // (logged by the parser) when its description does not parse.
    void makeNoInputPicture(const PipelineOptions& options, bool withTee);

    GstElement* element() const;
    bool hasTestSource() const { return mTestSource != nullptr; }
    bool hasNoInputPicture() const { return mNoInputBin != nullptr; }
    // The test source or the picture: video at a steady rate of its own.
    bool synthetic() const { return hasTestSource() || hasNoInputPicture(); }
    // The picture's bin, null without one.
    GstElement* noInputPicture() const { return mNoInputBin ? mNoInputBin->element() : nullptr; }
    // The caps filter "sourceCaps" behind the input element.
    GstElement* caps() const { return mSourceCaps.element(); }
    DmaSrcElement& source() { return mSource; }
    const DmaSrcElement& source() const { return mSource; }

    // Adds the input element and "sourceCaps" to the bin and links them;
    // STATUS_FAILED when they do not link.
    StatusT addTo(GstElement* bin);
    // Sets up the input for the configuration: the test source's pattern,
    // frame limit and caps, the no-input picture's size, or the DMA-buffer
    // source and its caps. The synthetic inputs make the encoder's parser
    // interpolate timestamps. Returns the DMA-buffer source's result
    // (STATUS_OK for the others); callers that run with what took ignore it.
    StatusT configure(PipelineConfig& config, H26xEncoder& encoder, unsigned pattern);
    // Ends the video with an end of stream: the co-processor's frames after
    // those the application source already holds, the test source and the
    // picture at their next frame. False when the element refused it. Waits
    // for nothing.
    bool end();

private:
    DmaSrcElement mSource;
    std::unique_ptr<Element> mTestSource;
    Element mSourceCaps;
    std::unique_ptr<GstParseBin> mNoInputBin;
};
