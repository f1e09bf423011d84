#pragma once

#include <cstdint>
#include <string>

#include "zarp/client/zarp_format_codes.h"

// The texts of the library's format codes for the ZARP part's logs: each
// value by its enumerator's name, "NULL" for a value the library does not
// know.
namespace OrvikCloud {

// "VidCodec=... ChromaSubs=... BitDepth=... FrameRate=... FrameSize=...
// VideoScan=..." on one line.
std::string videoFormatText(const ZARP_video_format& format);
// "sampleRate=... encodingFormat=... audioChannelCount=N".
std::string audioFormatText(uint32_t sampleRate, uint32_t encodingFormat, uint32_t channels);

} // namespace OrvikCloud
