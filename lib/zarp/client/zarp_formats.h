// The library's side of the caller's format codes: the converters between
// the caller's codes (zarp_format_codes.h) and the codes the stream metadata
// carries on the wire, the flat functions that build format metadata, and
// the per-frame device-status record with its timecode and JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "zarp/client/zarp_format_codes.h"
#include "zarp/transport/stream_metadata.h"

// Wire codes the converters give for a value they cannot map.
constexpr uint8_t kInvalidFrameRate = 10;
constexpr uint8_t kInvalidScan = 7;
constexpr uint8_t kInvalidFrameSize = 10;
constexpr uint8_t kUnknownVideoFormat = 255;
constexpr uint8_t kInvalidAudioCode = 5;

// Caller's code to wire code; each unsupported value is logged.
uint8_t findInternalVideoFrameRate(uint32_t frameRate);
uint8_t findInternalVideoScan(uint32_t scan);
uint8_t findInternalZarpShowVideoFrameSize(uint32_t frameSize);
uint8_t findInternalVideoCodecFormat(uint32_t codec, uint32_t bitDepth, uint32_t colourSpace);
uint8_t findInternalAudioSampleRate(uint32_t sampleRate);
uint8_t findInternalAudioFormat(uint32_t encodingFormat);

// Wire code (its low 8 bits) to caller's code; 255 for a code without one.
uint32_t findExternalFrameRate(uint32_t code);
uint32_t findExternalScanvalue(uint32_t code);
uint32_t findExternalZarpShowFrameSize(uint32_t code);
struct ExternalVideoCodec {
  uint32_t codec, colourSpace, bitDepth;
};
ExternalVideoCodec findExternalVidCodecValue(uint32_t code);
uint32_t findExternalAudioSampleRate(uint32_t code);
uint32_t findExternalAudioEncodingFormat(uint32_t code);

extern "C" {

// Never null; unsupported values carry the invalid wire codes.
zarp::StreamVideoFormatMetadata* ZARP_create_video_format_metadata(uint32_t frameRate, uint32_t codec, uint32_t scan,
                                                                   uint32_t frameSize, uint32_t bitDepth,
                                                                   uint32_t colourSpace);
zarp::StreamAudioFormatMetadata* ZARP_create_audio_format_metadata(uint32_t sampleRate, uint32_t encodingFormat);
// Format metadata lives as long as its stream configuration: these free
// what the create functions made, once the encoders that point at it are
// released.
void ZARP_release_video_format_metadata(zarp::StreamVideoFormatMetadata* metadata);
void ZARP_release_audio_format_metadata(zarp::StreamAudioFormatMetadata* metadata);

struct ZARP_timecode {
  uint32_t rate, hours, minutes, seconds, frames;
};

struct ZARP_frame_metadata {
  ZARP_timecode* timecode;
  int32_t r, m, b;
  uint32_t p, n;
  int32_t c, rc;
  char* f;
  uint32_t notSerialised;
  uint32_t o;  // 255: absent
};

ZARP_timecode* ZARP_create_timecode(uint32_t rate, uint32_t hours, uint32_t minutes, uint32_t seconds, uint32_t frames);
// A copy in a new byte array (delete[]); null for null.
char* ZARP_strdup(const char* text);
// The text is copied; the timecode is taken.
ZARP_frame_metadata* ZARP_create_frame_metadata(ZARP_timecode* timecode, int32_t r, int32_t m, int32_t b, uint32_t p,
                                                uint32_t n, int32_t c, int32_t rc, const char* f,
                                                uint32_t notSerialised, uint32_t o);
// Frees the record, its timecode and its text; null is ignored.
void ZARP_free_frame_metadata(ZARP_frame_metadata* metadata);
}

// The frame count a timecode stands for at its rate code.
int64_t timecodeFrameCount(const ZARP_timecode& timecode);
// The compact JSON of the record; empty for null.
std::string convertDeviceStatusToJson(const ZARP_frame_metadata* metadata);
