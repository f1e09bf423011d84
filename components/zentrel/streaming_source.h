#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "gst_pipeline/audio_obj.h"
#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline_config.h"
#include "gst_pipeline/pipeline_option.h"
#include "zentrel/avsync.h"

// The video input that the send pipelines share: the co-processor's frames
// through the DMA-buffer source, the test pattern (--fakesrc) or the
// no-input picture (--no-input), each followed by the caps filter
// "sourceCaps".

// The picture file of --no-input: --no-input-filename, else the installed one.
std::string noInputFile(const PipelineOptions& options);
// The no-input picture as a bin with its output pad ghosted; null (logged)
// when the description does not parse.
std::unique_ptr<GstParseBin> makeNoInputBin(const PipelineOptions& options, bool withTee);

// Sets up the input for the configuration: the test source's pattern, frame
// limit and caps, the no-input picture's size, or the DMA-buffer source and
// its caps. The synthetic inputs make the encoder's parser interpolate
// timestamps. Returns the DMA-buffer source's result (STATUS_OK for the
// others); callers that run with what took ignore it.
StatusT configureStreamingInput(PipelineConfig& config, DmaSrcElement& source, Element* testSource,
                                GstElement* noInputBin, Element& sourceCaps, H26xEncoder& encoder, unsigned pattern);

// One send pipeline's video input. The pipeline makes the test source and
// the picture its options ask for; the input element is then the picture
// when there is one, else the test source, else the co-processor's frames.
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
    // No picture (logged by the parser) when its description does not parse.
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
    // configureStreamingInput on this input.
    StatusT configure(PipelineConfig& config, H26xEncoder& encoder, unsigned pattern);

private:
    DmaSrcElement mSource;
    std::unique_ptr<Element> mTestSource;
    Element mSourceCaps;
    std::unique_ptr<GstParseBin> mNoInputBin;
};

// Graph dumps of pipelines whose properties carry secrets (a stream key in
// a location, a passphrase in a URI): everything but the properties.
constexpr GstDebugGraphDetails kGraphWithoutProperties = GstDebugGraphDetails(
    GST_DEBUG_GRAPH_SHOW_ALL & ~GST_DEBUG_GRAPH_SHOW_NON_DEFAULT_PARAMS & ~GST_DEBUG_GRAPH_SHOW_FULL_PARAMS);

// The audio/video sync of a send pipeline's audio branch in the mode given:
// it probes the branch's probe point and counts the source's frames (the
// source's frame-counter observer; the owner clears it at the end of the run).
std::unique_ptr<AVSync> makeAudioVideoSync(MessageRouter& router, GstElement* pipeline, DmaSrcElement& source, int mode,
                                           AudioObj& audio);

// Sets a property when the element has it, else leaves a debug line: one
// unknown name in a g_object_set call would skip the rest of that call.
void setPropertyIfPresent(GstElement* element, const char* name, const GValue* value);
void setBoolIfPresent(GstElement* element, const char* name, bool value);
