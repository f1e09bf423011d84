// Files of the ZARP tests: a scratch directory removed when the test
// program ends, the access units of an H.264 file and the frames of an
// ADTS stream or file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarp {

// One directory per test program, made on first use.
const std::string& scratchDir();

// The access units of an Annex-B H.264 file, cut where ffprobe finds its
// frames; empty when the file cannot be read or probed.
std::vector<std::vector<uint8_t>> h264AccessUnits(const std::string& file);

// The raw AAC frames of an ADTS byte stream (headers stripped), up to the
// first header that does not fit; empty when there is none.
std::vector<std::vector<uint8_t>> adtsRawFrames(const std::vector<uint8_t>& stream);

// The same for an ADTS file; empty when the file cannot be read.
std::vector<std::vector<uint8_t>> adtsPayloads(const std::string& file);

}  // namespace zarp
