#pragma once

#include <gst/gst.h>

#include <cstdint>

// CLOCK_MONOTONIC_RAW in nanoseconds: the clock of every frame timestamp.
uint64_t monotonicRawNs();

// A buffer probe on the element's pad that gives every buffer passing it a
// GstVeltraFrameMeta with frame id 0 and the time it passed: for sources that
// do not come from the co-processor (test and capture sources). False when
// the element has no such pad.
bool addCaptureTimeProbe(GstElement* element, const char* padName);
