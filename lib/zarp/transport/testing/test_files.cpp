/*
 * Provides a scratch directory and splits media into separate frames. H.264 is cut by asking
 * ffprobe for each frame's position and size and copying those ranges out of the file, while ADTS
 * is walked here from header to header.
 */
#include "zarp/transport/testing/test_files.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarp {

const std::string& scratchDir() {
  struct Scratch {
    Scratch() {
      // TMPDIR lets a caller give each run a folder of its own.
      const char* base = getenv("TMPDIR");
      std::string name = std::string(base && *base ? base : "/tmp") + "/zarp_test_XXXXXX";
      // mkdtemp writes the final name over the X's in place. On failure path stays empty, and the
      // destructor then removes nothing.
      if (mkdtemp(name.data())) path = name;
    }
    ~Scratch() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static Scratch scratch;
  return scratch.path;
}

std::vector<std::vector<uint8_t>> h264AccessUnits(const std::string& file) {
  std::vector<std::vector<uint8_t>> out;
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return out;
  // The name goes to the shell quoted.
  std::string quoted = "'";
  // A quote in the name closes the string, adds an escaped quote and opens it again: a'b becomes
  // 'a'\''b'.
  for (char c : file) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string probe =
      "ffprobe -v error -show_frames -select_streams v -show_entries frame=pkt_pos,pkt_size "
      "-of csv=p=0 " +
      quoted;
  FILE* p = popen(probe.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    unsigned long long pos = 0, size = 0;
    // Skips rows that are not two numbers and ranges that run past the end of the file.
    if (std::sscanf(line, "%llu,%llu", &pos, &size) != 2 || size == 0 || pos + size > bytes.size()) continue;
    out.emplace_back(bytes.begin() + long(pos), bytes.begin() + long(pos + size));
  }
  pclose(p);
  return out;
}

std::vector<std::vector<uint8_t>> adtsRawFrames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (at + 7 <= stream.size() && stream[at] == 0xFF && (stream[at + 1] & 0xF0) == 0xF0) {
    // Protection absent: a 7-byte header, else 9 with the CRC.
    const size_t header = (stream[at + 1] & 1) ? 7 : 9;
    // The 13-bit length is spread over three bytes and includes the header: 0x80, 0x2E, 0x7F give
    // 0 + 368 + 3 = 371, which leaves 364 bytes of payload after a 7-byte header.
    const size_t length = ((stream[at + 3] & 3u) << 11) | (size_t(stream[at + 4]) << 3) | (stream[at + 5] >> 5);
    // Refusing a length shorter than the header also ensures that at moves forward. A frame cut
    // off at the end is dropped.
    if (length < header || at + length > stream.size()) break;
    out.emplace_back(stream.begin() + long(at + header), stream.begin() + long(at + length));
    at += length;
  }
  return out;
}

std::vector<std::vector<uint8_t>> adtsPayloads(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return adtsRawFrames(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

}  // namespace zarp
