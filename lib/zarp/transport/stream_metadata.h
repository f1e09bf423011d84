// The metadata that may describe a stream's payload: generic bytes, an audio
// or video format, or a format followed by generic bytes. Byte 0 of every
// block is its type; the block's length comes from its container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarp/transport/flexi_integers.h"

namespace zarp {

enum ZARPNetworkStreamType : uint8_t {
  t_none = 0,
  t_video = 1,
  t_audio = 2,
  t_netIOMesssageVideo = 3,
  t_netIOMesssageAudio = 4,
  t_talkback = 5,
};

class StreamMetadata {
 public:
  virtual ~StreamMetadata() = default;
};

class InternalStreamMetadata : public StreamMetadata {
 public:
  // The block's wire bytes, type byte included; as many as size says.
  virtual std::vector<uint8_t> bytes() const { return {}; }
  uint8_t type = 0;
  // Bytes the block takes on the wire.
  FlexiUInt30 size;
};

class StreamGenericMetadata : public InternalStreamMetadata {
 public:
  StreamGenericMetadata() { type = 0; }
  // For sending: copies the content; size = length + 1 (0 when empty).
  StreamGenericMetadata(const uint8_t* content, uint32_t length);
  // Parses a generic block (b[0] is the type byte).
  static std::unique_ptr<StreamGenericMetadata> parse(const uint8_t* b, size_t n);
  std::vector<uint8_t> bytes() const override;
  std::vector<uint8_t> content;
};

class StreamAudioFormatMetadata : public InternalStreamMetadata {
 public:
  StreamAudioFormatMetadata(uint8_t audioFormat, uint8_t sampleRate);
  static std::unique_ptr<StreamAudioFormatMetadata> parse(const uint8_t* b, size_t n);
  std::vector<uint8_t> bytes() const override;
  uint8_t sampleRate = 0;
  uint8_t audioFormat = 0;  // 0x10 or 0x20
};

class StreamVideoFormatMetadata : public InternalStreamMetadata {
 public:
  StreamVideoFormatMetadata(int frameRate, int scan, int format, int frameSize);
  static std::unique_ptr<StreamVideoFormatMetadata> parse(const uint8_t* b, size_t n);
  // Always the 3-byte form.
  std::vector<uint8_t> bytes() const override;
  uint8_t frameRate = 0, scan = 0, format = 0, frameSize = 0;
};

class StreamFormatAndGenericMetadata : public InternalStreamMetadata {
 public:
  StreamFormatAndGenericMetadata() { type = 3; }
  // For sending: [3][format block][generic block].
  void setParts(const InternalStreamMetadata& format, uint32_t formatLength, const InternalStreamMetadata& generic,
                uint32_t genericLength);
  static std::unique_ptr<StreamFormatAndGenericMetadata> parse(const uint8_t* b, size_t n);
  std::vector<uint8_t> bytes() const override { return wire; }

  std::vector<uint8_t> wire;
  // A received block's parts.
  std::unique_ptr<InternalStreamMetadata> formatPart;
  std::unique_ptr<StreamGenericMetadata> genericPart;
  uint32_t formatLength = 0;
};

struct StreamMetadataFactory {
  // A new metadata object, or null for no bytes or an unknown type.
  static std::unique_ptr<InternalStreamMetadata> create(const uint8_t* bytes, size_t length);
};

}  // namespace zarp
