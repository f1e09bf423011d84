#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "gst_pipeline/dma_src.h"
#include "gst_pipeline/element.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/pipeline_config.h"
#include "gst_pipeline/pipeline_option.h"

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

// Sets a property when the element has it, else leaves a debug line: one
// unknown name in a g_object_set call would skip the rest of that call.
void setPropertyIfPresent(GstElement* element, const char* name, const GValue* value);
void setBoolIfPresent(GstElement* element, const char* name, bool value);
