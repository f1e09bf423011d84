#pragma once

#include <gst/gst.h>

// Makes an aggregating muxer (flvmux, mpegtsmux) write only once every one of
// its streams has a buffer at hand or has ended, as it does with inputs that
// are not live. A live muxer instead gives up on a stream after its latency
// and writes the others ahead; when that stream's encoder has fallen further
// behind, its buffers then come with times before what was written, and the
// muxer repeats or steps back their times (players and servers refuse such a
// stream). Waiting keeps the times in order however late a stream runs; a
// stream that stops holds the others back with it.
//
//   muxWaitsForEveryStream(muxer);  // before the pipeline plays
//
// Covers the sink pads the muxer has and every one requested later.
void muxWaitsForEveryStream(GstElement* muxer);
