#pragma once

#include <cstdint>

// The largest frames the media roads between the programs carry. A peer
// names a frame's length itself; one past these is a lie (or a fault) and is
// dropped before anything is allocated, mapped or read, whatever its buffer
// holds: a sparse memfd of 4 GiB costs its sender nothing.

// One encoded video frame. The largest picture the device encodes is
// 3840x2160 in 4:2:2 at 10 bits, 20736000 bytes raw. The codecs' levels let
// a coded frame exceed its raw size only by its macroblock headers (at most
// 128 bits per macroblock over the 5120 raw bits of one in this format:
// 2.5 %), and start-code emulation prevention may add one byte for every two
// of that: 31.9 MB at worst, under 32 MiB.
constexpr uint32_t kMaxVideoFrameBytes = 32u << 20;

// One encoded audio frame of one channel. AAC frames travel framed as ADTS,
// whose length field has 13 bits; an AC-3 frame is at most 3840 bytes.
constexpr uint32_t kMaxAudioFrameBytes = 8191;
