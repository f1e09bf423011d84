/*
 * Translates format codes between the caller's numbering and the one-byte codes of the stream
 * metadata, and turns a per-frame status record into a JSON message. On the way out, the two
 * metadata create functions pass each caller value through a findInternal converter; the
 * findExternal converters undo that for received codes. A value without a counterpart is logged
 * and replaced by a marker code, so conversion itself never fails. The status record is built from
 * heap parts that it then owns, is serialised by convertDeviceStatusToJson and is released as a
 * whole.
 */
#include "zarp/client/zarp_formats.h"

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "zarp/transport/logger.h"

using zarp::zlog;

namespace {

// Logs the refused value and hands back the caller's fallback code, so a converter can do both in
// one return statement. The number is appended directly to the message, without a separator.
uint8_t unsupported(uint8_t code, const std::string& message, uint32_t value, uint8_t level, const char* tag) {
  zlog(message + std::to_string(value), level, tag);
  return code;
}

}  // namespace

// The wire codes ascend with the frame rate while the caller's do not, so the numbers cannot be
// passed through: v_fps50 is 5 for the caller and 7 on the wire, v_fps47_95 is 8 and becomes 5.
uint8_t findInternalVideoFrameRate(uint32_t v) {
  // clang-format off
  switch (v) {
    case v_fps23_976: return 0; case v_fps24: return 1; case v_fps25: return 2; case v_fps29_97: return 3;
    case v_fps30: return 4; case v_fps50: return 7; case v_fps59_94: return 8; case v_fps60: return 9;
    case v_fps47_95: return 5; case v_fps48: return 6;
    default: return unsupported(kInvalidFrameRate, "Vid_FrameRate is not supported.", v, 1, "findInternalVideoFrameRate");
  }
  // clang-format on
}

uint8_t findInternalVideoScan(uint32_t v) {
  switch (v) {
    case v_progressive:
      return 0;
    case v_interlaced_topFieldFirst_serialCombined:
      return 4;
    case v_interlaced_topFieldFirst_serialSuccessive:
      return 1;
    default:
      return unsupported(kInvalidScan, "videoScan is not supported", v, 6, "findInternalVideoScan");
  }
}

// Only 720 and 1080 have a wire code. The caller's 540 and 2160 are valid enumerators but still
// end in the default branch as kInvalidFrameSize.
uint8_t findInternalZarpShowVideoFrameSize(uint32_t v) {
  switch (v) {
    case v_size_720:
      return 0;
    case v_size_1080:
      return 1;
    default:
      return unsupported(kInvalidFrameSize, "videoFrameSize is not supported", v, 6,
                         "findInternalZarpShowVideoFrameSize");
  }
}

// One wire code stands for codec, colour space and depth together. Depth is looked at only for
// 4:2:2, where anything but bd_10bit counts as 8 bit: HEVC 4:2:2 gives 8 with bd_10bit and 7 with
// bd_unknown.
uint8_t findInternalVideoCodecFormat(uint32_t codec, uint32_t bitDepth, uint32_t colourSpace) {
  const char* tag = "findInternalVideoCodecFormat";
  if (codec == v_h264) {
    if (colourSpace == cs_420) return 0;
    if (colourSpace == cs_422) return bitDepth == bd_10bit ? 2 : 1;
    zlog("Unsupported H.264 colour space: " + std::to_string(colourSpace), 6, tag);
  } else if (codec == v_hevc) {
    if (colourSpace == cs_420) return 3;
    if (colourSpace == cs_422) return bitDepth == bd_10bit ? 8 : 7;
    if (colourSpace == cs_444) return 4;
    if (colourSpace == cs_4444) return 6;
    zlog("Unsupported HEVC colour space: " + std::to_string(colourSpace), 6, tag);
  } else {
    zlog("videoCodecFormat is not supported: " + std::to_string(codec), 6, tag);
  }
  // Reached only after a branch above has logged the part that failed; this second entry records
  // the whole combination.
  zlog("Unknown format for combination: Codec=" + std::to_string(codec) + ", BitDepth=" + std::to_string(bitDepth) +
           ", ColorSpace=" + std::to_string(colourSpace),
       6, tag);
  return kUnknownVideoFormat;
}

uint8_t findInternalAudioSampleRate(uint32_t v) {
  const char* tag = "findInternalAudioSampleRate";
  if (v == a_hz48000) return 1;
  // 44.1 kHz is logged as unsupported yet keeps its own code 2, which findExternalAudioSampleRate
  // maps back, rather than kInvalidAudioCode.
  if (v == a_hz44100) {
    zlog("Au_SampleRate hz44100 is not supported in ZARP yet", 6, tag);
    return 2;
  }
  return unsupported(kInvalidAudioCode, "Au_SampleRate is not supported", v, 6, tag);
}

uint8_t findInternalAudioFormat(uint32_t v) {
  if (v == a_aac) return 16;
  return unsupported(kInvalidAudioCode, "Au_EncodingFormat is not supported", v, 6, "findInternalAudioFormat");
}

// Only the low byte counts, so 0x107 reads as 7 and gives v_fps50. The marker kInvalidFrameRate
// (10) has no case here and comes back as 255, the caller's v_fps_other.
uint32_t findExternalFrameRate(uint32_t code) {
  // clang-format off
  switch (code & 0xFF) {
    case 0: return v_fps23_976; case 1: return v_fps24; case 2: return v_fps25; case 3: return v_fps29_97;
    case 4: return v_fps30; case 5: return v_fps47_95; case 6: return v_fps48; case 7: return v_fps50;
    case 8: return v_fps59_94; case 9: return v_fps60;
    default: return unsupported(255, "Vid_FrameRate is not supported", code & 0xFF, 6, "findExternalFrameRate");
  }
  // clang-format on
}

uint32_t findExternalScanvalue(uint32_t code) {
  switch (code & 0xFF) {
    case 0:
      return v_progressive;
    case 4:
      return v_interlaced_topFieldFirst_serialCombined;
    case 1:
      return v_interlaced_topFieldFirst_serialSuccessive;
    default:
      return unsupported(255, "scanValue is not supported", code & 0xFF, 6, "findExternalScanvalue");
  }
}

uint32_t findExternalZarpShowFrameSize(uint32_t code) {
  switch (code & 0xFF) {
    case 0:
      return v_size_720;
    case 1:
      return v_size_1080;
    default:
      return unsupported(255, "frameSize is not supported.", code & 0xFF, 1, "findExternalZarpShowFrameSize");
  }
}

// Codes 0, 3, 4 and 6 report 8 bit because the code carries no depth for them. Code 5 is accepted
// on receipt although findInternalVideoCodecFormat never produces it.
ExternalVideoCodec findExternalVidCodecValue(uint32_t code) {
  // clang-format off
  switch (code & 0xFF) {
    case 0: return {v_h264, cs_420, bd_8bit};
    case 1: return {v_h264, cs_422, bd_8bit};
    case 2: return {v_h264, cs_422, bd_10bit};
    case 3: return {v_hevc, cs_420, bd_8bit};
    case 4: return {v_hevc, cs_444, bd_8bit};
    case 5: return {v_hevc, cs_unknown, bd_unknown};
    case 6: return {v_hevc, cs_4444, bd_8bit};
    case 7: return {v_hevc, cs_422, bd_8bit};
    case 8: return {v_hevc, cs_422, bd_10bit};
    default:
      zlog("Unknown video codec format: " + std::to_string(code & 0xFF), 6, "findExternalVidCodecValue");
      return {v_unknown_vid_codec, cs_unknown, bd_unknown};
  }
  // clang-format on
}

uint32_t findExternalAudioSampleRate(uint32_t code) {
  switch (code & 0xFF) {
    case 1:
      return a_hz48000;
    case 2:
      return a_hz44100;
    default:
      return unsupported(255, "audioSampleRate is not supported", code & 0xFF, 6, "findExternalAudioSampleRate");
  }
}

uint32_t findExternalAudioEncodingFormat(uint32_t code) {
  if ((code & 0xFF) == 16) return a_aac;
  return unsupported(255, "audioFormat is not supported", code & 0xFF, 6, "findExternalAudioEncodingFormat");
}

zarp::StreamVideoFormatMetadata* ZARP_create_video_format_metadata(uint32_t frameRate, uint32_t codec, uint32_t scan,
                                                                   uint32_t frameSize, uint32_t bitDepth,
                                                                   uint32_t colourSpace) {
  // The constructor takes scan before codec format and frame size last, unlike this function's
  // parameters. All are plain integers, so the compiler would not notice a swap.
  return new zarp::StreamVideoFormatMetadata(findInternalVideoFrameRate(frameRate), findInternalVideoScan(scan),
                                             findInternalVideoCodecFormat(codec, bitDepth, colourSpace),
                                             findInternalZarpShowVideoFrameSize(frameSize));
}

zarp::StreamAudioFormatMetadata* ZARP_create_audio_format_metadata(uint32_t sampleRate, uint32_t encodingFormat) {
  return new zarp::StreamAudioFormatMetadata(findInternalAudioFormat(encodingFormat),
                                             findInternalAudioSampleRate(sampleRate));
}

// The metadata was made by the matching create function; its caller gives
// it back after releasing the encoder whose streams point at it. Kept, every
// new stream format (a reconfiguration, a restart) would leak one.
void ZARP_release_video_format_metadata(zarp::StreamVideoFormatMetadata* metadata) { delete metadata; }
void ZARP_release_audio_format_metadata(zarp::StreamAudioFormatMetadata* metadata) { delete metadata; }

ZARP_timecode* ZARP_create_timecode(uint32_t rate, uint32_t hours, uint32_t minutes, uint32_t seconds,
                                    uint32_t frames) {
  return new ZARP_timecode{rate, hours, minutes, seconds, frames};
}

char* ZARP_strdup(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  char* copy = new char[n];
  std::memcpy(copy, text, n);
  return copy;
}

// The record takes over the timecode pointer and later deletes it, so it must come from new, as
// ZARP_create_timecode makes it, and must not be shared between two records.
ZARP_frame_metadata* ZARP_create_frame_metadata(ZARP_timecode* timecode, int32_t r, int32_t m, int32_t b, uint32_t p,
                                                uint32_t n, int32_t c, int32_t rc, const char* f,
                                                uint32_t notSerialised, uint32_t o) {
  return new ZARP_frame_metadata{timecode, r, m, b, p, n, c, rc, ZARP_strdup(f), notSerialised, o};
}

void ZARP_free_frame_metadata(ZARP_frame_metadata* metadata) {
  if (!metadata) return;
  delete metadata->timecode;
  // The text was allocated with new[] by ZARP_strdup and needs the array form; deleting a null
  // text or timecode does nothing.
  delete[] metadata->f;
  delete metadata;
}

int64_t timecodeFrameCount(const ZARP_timecode& t) {
  // The fields are signed 32-bit values carried in the record's unsigned
  // ones (a timecode before midnight has negative hours); the count is
  // made in 64 bits, as hours at 60 frames per second leave 32 bits.
  const int64_t h = int32_t(t.hours), m = int32_t(t.minutes), s = int32_t(t.seconds), f = int32_t(t.frames);
  // Frames per second by rate code. The zeros at 1 and 4 are never read, as those codes have their
  // own cases.
  static const int64_t perSecond[] = {25, 0, 30, 50, 0, 60, 24, 24, 48, 48, 30, 60};
  switch (t.rate) {
    case 1:
      // Drop-frame counting: each minute skips two frame numbers (1798 = 60 * 30 - 2) except every
      // tenth, which the last term gives back. Ten minutes make 17980 + 2 = 17982, one hour 107880
      // + 12 = 107892.
      return 107880 * h + 1798 * m + 30 * s + f + 2 * ((60 * h + m) / 10);
    case 4:
      // The same scheme at 60 numbers per second with four skipped: ten minutes make 35960 + 4 =
      // 35964.
      return 215760 * h + 3596 * m + 60 * s + f + 4 * ((60 * h + m) / 10);
    default:
      // Keeps the index inside the twelve-entry table; for an unknown rate only the frames field
      // is returned.
      if (t.rate > 11) return f;
      return (3600 * h + 60 * m + s) * perSecond[t.rate] + f;
  }
}

std::string convertDeviceStatusToJson(const ZARP_frame_metadata* d) {
  if (!d) return "";
  try {
    nlohmann::json m = {{"c", d->c}, {"m", d->m}, {"b", d->b}, {"n", d->n}, {"p", d->p}};
    // A missing text is sent as the string "NULL", not as a JSON null.
    m["f"] = d->f ? nlohmann::json(std::string(d->f)) : nlohmann::json("NULL");
    if (d->o != 255) m["o"] = d->o;
    // The value of r selects the key of a nested object, and rc is used only for 2: r = 2 with rc
    // = 5 gives "r":{"c":{"r":5}}. For other values of r the key is left out.
    if (d->r == 0) m["r"] = {{"r", nlohmann::json::object()}};
    if (d->r == 1) m["r"] = {{"s", nlohmann::json::object()}};
    if (d->r == 2) m["r"] = {{"c", {{"r", d->rc}}}};
    if (d->timecode) m["t"] = {{"f", timecodeFrameCount(*d->timecode)}, {"t", d->timecode->rate}};
    nlohmann::json message = nlohmann::json::array({{{"t", 17}, {"m", m}}});
    // dump throws when the text is not valid UTF-8; the handler below then logs it and returns an
    // empty string, the same result as for a null record.
    return message.dump();
  } catch (const std::exception& e) {
    zlog(std::string("Exception:  ") + e.what(), 1, "convertDeviceStatusToJson");
    return "";
  }
}
