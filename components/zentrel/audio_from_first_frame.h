#pragma once

#include <gst/gst.h>

#include "gst_pipeline/dma_src.h"

// The audio of a send pipeline whose video is the co-processor's frames
// starts with the first frame: the audio runs from the pipeline's start,
// the frames come once the peer is ready. Audio from before the first frame
// would start the stream early, or reach the muxer ahead of the frames,
// which it then stamps behind it. A probe on the "src" pad of the element
// that feeds the muxer drops each audio buffer that ends before the first
// frame's time; the buffer that holds it goes on, so both start within one
// audio buffer. The source outlives the pipeline's streaming.
//
//   startAudioWithFirstFrame(audioQueue, input.source());
void startAudioWithFirstFrame(GstElement* audioOut, const DmaSrcElement& source);
