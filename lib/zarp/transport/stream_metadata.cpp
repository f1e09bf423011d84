/*
 * Converts stream metadata between objects and wire blocks. StreamMetadataFactory::create picks
 * the parser from byte 0, and the combined block's parser calls the factory again for its format
 * part. Parsing is lenient: a block of a known type that is too short still gives an object, with
 * default fields or null parts, and an unknown code is logged and replaced. Callers therefore have
 * to look at the fields and parts, not just at whether an object came back.
 */
#include "zarp/transport/stream_metadata.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "zarp/transport/logger.h"

namespace zarp {

namespace {

// A peer can send a bad code in every bundle: each field's line has its
// own limiter.
uint8_t validated(LogRateLimit& limit, uint8_t value, bool valid, uint8_t substitute, const char* message,
                  const char* tag) {
  // The substitutes passed in below lie outside the values their callers accept, so a replaced
  // code cannot pass for a valid one: a frame rate of 12 becomes 10, where 0 to 9 are accepted.
  if (valid) return value;
  zlogLimited(limit, message + std::to_string(value), 6, tag);
  return substitute;
}

uint8_t frameRateOf(uint8_t v) {
  static LogRateLimit limit;
  return validated(limit, v, v <= 9, 10, "unknownFrameRate.input: ", "StreamVideoFormatMetadata::FrameRate");
}
uint8_t scanOf(uint8_t v) {
  static LogRateLimit limit;
  return validated(limit, v, v <= 6, 7, "unknownScan.input: ", "StreamVideoFormatMetadata::Scan");
}
uint8_t formatOf(uint8_t v) {
  static LogRateLimit limit;
  return validated(limit, v, v <= 8, 255, "unknownFormat.input: ", "StreamVideoFormatMetadata::findFormat");
}
uint8_t frameSizeOf(uint8_t v) {
  static LogRateLimit limit;
  return validated(limit, v, v <= 1, 10, "unknownFrameSize.input: ", "StreamVideoFormatMetadata::FrameSize");
}
uint8_t audioFormatOf(uint8_t v) {
  static LogRateLimit limit;
  return validated(limit, v, v == 0x10 || v == 0x20, 5, "unknownFormat", "StreamAudioFormatMetadata::findAudioFormat");
}
uint8_t sampleRateOf(uint8_t v) {
  static LogRateLimit limit;
  return validated(limit, v, v == 1 || v == 2, 5, "unknownSampleRate", "StreamAudioFormatMetadata::findSampleRat");
}

const char kCombinedTag[] = "StreamFormatAndGenericMetadata";

}  // namespace

// A null pointer or zero length leaves the size at its default, and bytes() then returns nothing,
// not even the type byte.
StreamGenericMetadata::StreamGenericMetadata(const uint8_t* c, uint32_t length) {
  type = 0;
  if (c && length) {
    content.assign(c, c + length);
    size.setValue(length + 1u);
  }
}

// Unlike the sending constructor, this counts a lone type byte: n = 1 gives empty content with
// size 1.
std::unique_ptr<StreamGenericMetadata> StreamGenericMetadata::parse(const uint8_t* b, size_t n) {
  auto m = std::make_unique<StreamGenericMetadata>();
  if (n >= 1) {
    m->content.assign(b + 1, b + n);
    m->size.setValue(uint32_t(n));
  }
  return m;
}

std::vector<uint8_t> StreamGenericMetadata::bytes() const {
  // Tests the size rather than the content, so that a received lone type byte is written back as
  // one 0 byte.
  if (size.value() == 0) return {};
  std::vector<uint8_t> out;
  out.reserve(content.size() + 1);
  out.push_back(0);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

StreamAudioFormatMetadata::StreamAudioFormatMetadata(uint8_t format, uint8_t rate)
    : sampleRate(rate), audioFormat(format) {
  type = 1;
  size.setValue(2u);
}

std::unique_ptr<StreamAudioFormatMetadata> StreamAudioFormatMetadata::parse(const uint8_t* b, size_t n) {
  auto m = std::make_unique<StreamAudioFormatMetadata>(0, 0);
  if (n < 2) {
    // A peer can send this in every bundle.
    static LogRateLimit limit;
    zlogLimited(limit, "Error. StreamAudioFormatMetadata data length!", 6, "StreamAudioFormatMetadata::parse");
    return m;
  }
  // The rate is in the low four bits and the format in the high four. The format is not shifted
  // down, so 0x21 gives rate 1 and format 0x20.
  m->sampleRate = sampleRateOf(b[1] & 0x0F);
  m->audioFormat = audioFormatOf(b[1] & 0xF0);
  return m;
}

// The OR keeps the two codes apart as long as the format uses just the high four bits and the rate
// the low four: 0x10 and 2 give 0x12.
std::vector<uint8_t> StreamAudioFormatMetadata::bytes() const { return {1, uint8_t(audioFormat | sampleRate)}; }

StreamVideoFormatMetadata::StreamVideoFormatMetadata(int rate, int s, int f, int fs)
    : frameRate(uint8_t(rate)), scan(uint8_t(s)), format(uint8_t(f)), frameSize(uint8_t(fs)) {
  type = 2;
  size.setValue(3u);
}

std::unique_ptr<StreamVideoFormatMetadata> StreamVideoFormatMetadata::parse(const uint8_t* b, size_t n) {
  auto m = std::make_unique<StreamVideoFormatMetadata>(0, 0, 0, 0);
  if (n < 3) {
    zlog("Error.  StreamVideoFormatMetadata data length!", 2, "StreamVideoFormatMetadata::StreamVideoFormatMetadata");
    return m;
  }
  // The top bit of byte 2 selects the extended form, where the format moves to the low half of
  // byte 1 and the scan to the top three bits of byte 4. The frame size is then set to 10, a value
  // the short form does not accept from the wire.
  if (b[2] & 0x80) {
    // The extended form is read from its first five bytes.
    if (n < 5) {
      zlog("Error.  StreamVideoFormatMetadata data length!", 2, "StreamVideoFormatMetadata::StreamVideoFormatMetadata");
      return m;
    }
    m->scan = scanOf(b[4] >> 5);
    m->format = formatOf(b[1] & 0x0F);
    m->frameRate = frameRateOf(b[1] >> 4);
    m->frameSize = 10;
    m->size.setValue(6u);
  } else {
    m->scan = scanOf(b[1] & 0x0F);
    m->format = formatOf(b[2] & 0x0F);
    m->frameRate = frameRateOf(b[1] >> 4);
    m->frameSize = frameSizeOf(b[2] >> 4);
  }
  return m;
}

std::vector<uint8_t> StreamVideoFormatMetadata::bytes() const {
  // Two codes share a byte, the first in the high half: rate 3 with scan 1 gives 0x31, and frame
  // size 1 with format 2 gives 0x12.
  return {2, uint8_t(frameRate * 16 + scan), uint8_t(frameSize * 16 + format)};
}

void StreamFormatAndGenericMetadata::setParts(const InternalStreamMetadata& format, uint32_t lf,
                                              const InternalStreamMetadata& generic, uint32_t lg) {
  std::vector<uint8_t> f = format.bytes(), g = generic.bytes();
  // Cuts the requested lengths to the bytes that exist, as the inserts below would otherwise run
  // past the end of f or g.
  lf = std::min<uint32_t>(lf, uint32_t(f.size()));
  lg = std::min<uint32_t>(lg, uint32_t(g.size()));
  wire.assign(1, 3);
  wire.insert(wire.end(), f.begin(), f.begin() + lf);
  wire.insert(wire.end(), g.begin(), g.begin() + lg);
  size.setValue(uint32_t(wire.size()));
}

std::unique_ptr<StreamFormatAndGenericMetadata> StreamFormatAndGenericMetadata::parse(const uint8_t* b, size_t n) {
  auto m = std::make_unique<StreamFormatAndGenericMetadata>();
  if (n < 2) {
    static LogRateLimit limit;
    zlogLimited(limit, "StreamFormatAndGenericMetadata length!!", 6, kCombinedTag);
    return m;
  }
  // Stays 0 when the next byte is neither type 1 nor 2. The factory then returns null for the
  // format part, and the generic block is looked for at index 1.
  size_t formatLength = 0;
  if (b[1] == 1) {
    formatLength = 2;
  } else if (b[1] == 2) {
    // b starts with the combined type byte, so b[3] is byte 2 of the video block, the one whose
    // top bit marks the extended form.
    formatLength = n > 3 && (b[3] & 0x80) ? 6 : 3;
  }
  // Index of the first byte after the format. At least one byte must follow: for 03 01 21, end and
  // n are both 3 and the block is refused with its parts null and its wire empty.
  size_t end = formatLength + 1;
  if (n <= end) {
    static LogRateLimit limit;
    zlogLimited(limit, "Format end index is out of bounds!", 6, kCombinedTag);
    return m;
  }
  m->formatPart = StreamMetadataFactory::create(b + 1, formatLength);
  m->formatLength = uint32_t(formatLength);
  m->wire.assign(b, b + n);
  m->size.setValue(uint32_t(n));
  // Just the generic type byte is left, so there is no content. The format part and wire bytes are
  // kept.
  if (n - end == 1) {
    zlog("\U0001F440 Error: genericMetadata is a null pointer.", 1, kCombinedTag);
    return m;
  }
  // Only a generic block may follow: anything else (a nested combined block
  // among them) is not parsed.
  if (b[end] == 0) {
    m->genericPart = StreamGenericMetadata::parse(b + end, n - end);
  } else {
    zlog("Error: Failed to cast to StreamGenericMetadata.", 1, kCombinedTag);
  }
  return m;
}

// Null means no bytes or an unknown type, not a malformed block. The combined parser passes on
// only format types 1 and 2, or a zero length, so the recursion goes one level deep.
std::unique_ptr<InternalStreamMetadata> StreamMetadataFactory::create(const uint8_t* b, size_t n) {
  if (!b || n == 0) return nullptr;
  switch (b[0]) {
    case 0:
      return StreamGenericMetadata::parse(b, n);
    case 1:
      return StreamAudioFormatMetadata::parse(b, n);
    case 2:
      return StreamVideoFormatMetadata::parse(b, n);
    case 3:
      return StreamFormatAndGenericMetadata::parse(b, n);
    default:
      return nullptr;
  }
}

}  // namespace zarp
