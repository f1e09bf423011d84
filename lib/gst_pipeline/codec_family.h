#pragma once

#include <gst/gst.h>

// What a stream carries, as the elements tell their inputs and outputs apart.
enum class CodecFamily : int {
    H264 = 2,
    H265 = 3,
    Other = 4, // raw video, audio, anything unrecognised
};

// From the name of the first structure of the sample's caps: "video/x-h265"
// is H265, "video/x-h264" H264, anything else (no caps included) Other.
CodecFamily getCodecFamily(GstSample* sample);
