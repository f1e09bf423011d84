// The caller's codes for video and audio formats: how the host names a
// stream's format to the streaming library (the library's wire codes are
// others, see zarp_formats.h). 255 is each enumeration's "unknown".
// Header only, shared by the library and the programs that talk to it.
#pragma once

#include <cstdint>

enum Vid_Codec : uint32_t { v_h264 = 0, v_hevc = 1, v_unknown_vid_codec = 255 };

enum Vid_ColourSpace : uint32_t { cs_420 = 0, cs_422 = 1, cs_444 = 2, cs_4444 = 3, cs_unknown = 255 };

enum Vid_BitDepth : uint32_t { bd_8bit = 0, bd_10bit = 1, bd_unknown = 255 };

enum Vid_FrameRate : uint32_t {
  v_fps23_976 = 0,
  v_fps24 = 1,
  v_fps25 = 2,
  v_fps29_97 = 3,
  v_fps30 = 4,
  v_fps50 = 5,
  v_fps59_94 = 6,
  v_fps60 = 7,
  v_fps47_95 = 8,
  v_fps48 = 9,
  v_fps_other = 255,
};

enum Vid_FrameSize : uint32_t {
  v_size_540 = 0,
  v_size_720 = 1,
  v_size_1080 = 2,
  v_size_2160 = 3,
  v_size_unknown = 255
};

enum Vid_Scan : uint32_t {
  v_progressive = 0,
  v_interlaced_topFieldFirst_serialCombined = 1,
  v_interlaced_topFieldFirst_serialSuccessive = 2,
  v_scan_unknown = 255,
};

enum Au_SampleRate : uint32_t { a_hz48000 = 0, a_hz44100 = 1, a_other_au_sample_rate = 255 };

enum Au_EncodingFormat : uint32_t { a_aac = 0, a_other_au_format = 255 };

struct ZARP_video_format {
  uint32_t codec;        // Vid_Codec
  uint32_t colourSpace;  // Vid_ColourSpace
  uint32_t bitDepth;     // Vid_BitDepth
  uint32_t frameRate;    // Vid_FrameRate
  uint32_t frameSize;    // Vid_FrameSize
  uint32_t scan;         // Vid_Scan
};

struct ZARP_audio_format {
  uint32_t sampleRate;         // Au_SampleRate
  uint32_t encodingFormat;     // Au_EncodingFormat
  uint32_t audioChannelCount;  // 0 in received streams
};
