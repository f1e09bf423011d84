// Files of the ZARP tests: a scratch directory removed when the test
// program ends, the access units of an H.264 file and the frames of an ADTS
// file.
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

// The raw AAC frames of an ADTS file, headers stripped, up to the first
// header that is not one or whose frame runs past the end; empty when the
// file cannot be read.
std::vector<std::vector<uint8_t>> adtsPayloads(const std::string& file);

}  // namespace zarp
