#pragma once

#include <cstdint>

// The maps between the co-processor's video-format codes and the ZARP
// streaming library's. Forward (to ZARP) gives 255 for a code without a
// partner; each reverse map has its own fallback.
namespace OrvikCloud {

int toZarpFrameRate(int frameRate);
int toZarpFrameSize(unsigned frameSize);
int toZarpCodec(int codec);
// The three below look at the low 8 bits of their argument.
int toZarpPixelDepth(unsigned pixelDepth);
int toZarpScan(unsigned interlacing);
int toZarpColourSpace(unsigned packing);

// 255 when unknown.
int fromZarpFrameRate(int zarpFrameRate);
// 0 (a 0x0 frame) when unknown.
int fromZarpFrameSize(int zarpFrameSize);
// 0 (no codec) when unknown.
int fromZarpCodec(int zarpCodec);
// 4 when unknown.
int fromZarpPixelDepth(int zarpPixelDepth);
// 2 when unknown.
int fromZarpScan(int zarpScan);
// 4 when unknown.
int fromZarpColourSpace(int zarpColourSpace);

} // namespace OrvikCloud
