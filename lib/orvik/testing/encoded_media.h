#pragma once

// Test support: real encoded media for the gateway's video and audio paths,
// made by GStreamer's software encoders run through gst-launch-1.0. Only
// tests and benchmarks include this.

#include <cstdint>
#include <string>
#include <vector>

#include "util/fd.h"

namespace Testing {

struct EncodedFrame {
    std::vector<uint8_t> bytes;
    // Frame time in nanoseconds (unique per frame, 20 ms apart for video).
    uint64_t pts = 0;
    bool keyframe = false;
};

// x264enc's options for 1080p at 50 fps the way a hard case looks: B-frames,
// four slices a frame (later slices behind three-byte start codes), and a
// buffering-period SEI between the PPS and the IDR slices.
extern const char* const kSlicedX264;

// `frames` frames of 1920x1080 I420 at 50 fps (videotestsrc's `pattern`) through `encoder` (a
// gst-launch description of the encoder and its options, which must write
// access-unit delimiters), one Annex-B access unit each, in decoding order.
// Empty when the pipeline fails.
std::vector<EncodedFrame> encodeH264(const std::string& encoder, int frames, const std::string& pattern = "ball");

// Raw AAC-LC frames (1024 samples each, no ADTS) from avenc_aac.
std::vector<EncodedFrame> encodeAac(unsigned sampleRate, unsigned channels, int frames);

// A memfd holding the bytes: sealed at its size, a stand-in for a DMA
// buffer; unsealed, a buffer its sender could still shrink.
Fd memfdHolding(const std::vector<uint8_t>& bytes, bool sealed = true);

// The NAL unit types (H.264) of an Annex-B buffer, in order.
std::vector<unsigned> h264UnitTypes(const uint8_t* data, size_t size);

} // namespace Testing
