#pragma once

#include <gst/gst.h>

#include <cstdint>

// CLOCK_MONOTONIC_RAW in nanoseconds: the clock of every frame timestamp.
uint64_t monotonicRawNs();

// A buffer probe on the element's pad that gives every buffer passing it a
// GstVeltraFrameMeta with frame id 0 and its capture time: the time its
// running time came on the pipeline's clock, or the time it passed when that
// is later than now or cannot be told. For sources that do not come from the
// co-processor (test and capture sources). False when the element has no
// such pad.
bool addCaptureTimeProbe(GstElement* element, const char* padName);
