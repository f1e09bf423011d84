#include "zarp/transport/testing/test_files.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zarp {

const std::string& scratchDir() {
  struct Scratch {
    Scratch() {
      char name[] = "/tmp/zarp_test_XXXXXX";
      if (mkdtemp(name)) path = name;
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
    if (std::sscanf(line, "%llu,%llu", &pos, &size) != 2 || size == 0 || pos + size > bytes.size()) continue;
    out.emplace_back(bytes.begin() + long(pos), bytes.begin() + long(pos + size));
  }
  pclose(p);
  return out;
}

std::vector<std::vector<uint8_t>> adtsPayloads(const std::string& file) {
  std::vector<std::vector<uint8_t>> out;
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kHeader = 7;  // without CRC
  for (size_t at = 0; at + kHeader <= bytes.size();) {
    const uint8_t* h = bytes.data() + at;
    if (h[0] != 0xFF || (h[1] & 0xF7) != 0xF1) break;  // sync word, layer 0, no CRC
    const size_t length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | h[5] >> 5;
    if (length <= kHeader || at + length > bytes.size()) break;
    out.emplace_back(h + kHeader, h + length);
    at += length;
  }
  return out;
}

}  // namespace zarp
