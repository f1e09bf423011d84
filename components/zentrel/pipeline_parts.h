#pragma once

#include <gst/gst.h>

#include <memory>

#include "gst_pipeline/element.h"
#include "gst_pipeline/fps_display.h"
#include "gst_pipeline/pipeline_config.h"
#include "gst_pipeline/pipeline_option.h"
#include "util/status.h"

// Small pieces that the local and test pipelines share.

// A boolean option: true when given.
bool optionFlag(const PipelineOptions& options, uint32_t id);
// An unsigned option's value, or the fallback when it is absent.
unsigned optionNumber(const PipelineOptions& options, uint32_t id, unsigned fallback);
// A text option's value, or the fallback when it is absent.
std::string optionText(const PipelineOptions& options, uint32_t id, const char* fallback);

// An element that only some options call for, owned by its pipeline until a
// bin takes it.
std::unique_ptr<Element> makeElement(const char* factory, const char* name);

// The statistics of a codec bin's frame-rate display; without a display an
// empty record (no name, zero values), so the statistics line is still
// written.
const FpsDisplayElement::Stats& displayStats(const FpsDisplayElement* display);

// Links a new "src_%u" request pad of the tee to the queue's "sink" pad; on
// failure logs the text at error priority and returns STATUS_FAILED. The
// request pad stays on the tee.
StatusT linkTeeBranch(Element& tee, Element& queue, const char* failure);

// Whether the element's "src" pad is linked already: a configuration applied
// again finds the links that the first one made, and keeps them.
bool srcPadLinked(GstElement* element);

// Ends a live source's stream from its own streaming thread: the next buffer
// on the element's "src" pad is dropped and an end of stream goes out in its
// place. Sending the event into the source instead would take its locks and
// wait for that thread, which a peer that takes nothing holds downstream,
// and a state change would then wait for those locks. False when the element
// has no "src" pad.
bool endLiveSourceAtNextBuffer(GstElement* element);

// One of the three whole words that stand for sizes not in 8-pixel units:
// always progressive.
bool isFixedSizeFormat(PackedVideoFormat format);

// The raw-video caps of the configuration's input: width, height, format,
// interlace mode and frame rate, the field-alternating mode with the caps
// feature GStreamer requires for it. Null (logged) when the buffer format
// has no raw format: such caps would never negotiate.
GstCaps* makeRawSourceCaps(const PipelineConfig& config);

// Sets a property when the element has it, else leaves a debug line: one
// unknown name in a g_object_set call would skip the rest of that call.
void setPropertyIfPresent(GstElement* element, const char* name, const GValue* value);
void setBoolIfPresent(GstElement* element, const char* name, bool value);
