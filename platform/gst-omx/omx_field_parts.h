#pragma once

// What the field weaver and the field splitter share.

#include <gst/video/video.h>

namespace VeltraOmx {

// Answers a caps query on a converter's sink pad: what downstream of src
// takes, in any interlace mode; with fields, also as alternate fields (which
// carry the interlaced caps feature). ANY downstream gives the template.
gboolean answerSinkCapsQuery(GstPad* src, GstStaticPadTemplate* sinkTemplate, GstQuery* query, bool fields);

// The pads of a one-in, one-out converter element: "sink" with the
// functions given, "src" plain.
struct ConverterPads {
    GstPad* sink;
    GstPad* src;
};
ConverterPads addConverterPads(GstElement* element, GstStaticPadTemplate* sinkTemplate,
                               GstStaticPadTemplate* srcTemplate, GstPadChainFunction chain, GstPadEventFunction event,
                               GstPadQueryFunction query);

// The same video (format, size, rate, aspect, colours) in another interlace
// mode, top field first.
GstVideoInfo withInterlaceMode(const GstVideoInfo& info, GstVideoInterlaceMode mode);

// Copies the rows of a field from or to every second row of a frame,
// starting at firstRow (0 top field, 1 bottom field).
enum class FieldCopy { IntoFrame, OutOfFrame };
void copyFieldRows(GstVideoFrame* frame, GstVideoFrame* field, guint firstRow, FieldCopy direction);

} // namespace VeltraOmx
