#pragma once

#include <gst/gst.h>

// The DMA-buffer sink's answer to allocation queries on its sink pad (a pad
// probe; user data is the DmaSinkElement): video metadata is welcome, and
// with an extra output-buffer count upstream is asked for at least that many
// buffers of the caps' frame size. Every ALLOCATION query is answered here;
// other queries, and a null user data, pass.
GstPadProbeReturn answerAllocationQuery(GstPad* pad, GstPadProbeInfo* info, gpointer data);
