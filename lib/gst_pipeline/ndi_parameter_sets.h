#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gst_pipeline/codec_family.h"

// Bytes that travel beside a compressed NDI frame: the AAC codec data, or
// an H.264/H.265 stream's parameter sets, each behind a 4-byte start code.
struct CodecExtraData {
    std::vector<uint8_t> bytes;
    size_t size() const { return bytes.size(); }
    const uint8_t* data() const { return bytes.data(); }
};

// The parameter sets of one Annex B block: for H.264 the SPS then the PPS,
// for H.265 the VPS, SPS and PPS (the last of each type in the block), each
// behind 00 00 00 01. Null when one of them is missing, or for another
// family. NAL units are found behind 3- and 4-byte start codes anywhere in
// the block.
std::shared_ptr<CodecExtraData> extractParameterSets(const uint8_t* data, size_t size, CodecFamily family);
