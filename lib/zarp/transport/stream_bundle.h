// The unit the library sends on one channel under one sequence number: an
// ordered list of streams, each payload bytes with optional metadata; and the
// stream encoder that gathers one stream's payloads for sending.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/stream_metadata.h"

namespace zarp {

class Stream {
 public:
  // For sending: the metadata is referenced, not copied.
  Stream(StreamID id, int32_t streamValue, const uint8_t* data, int32_t dataLength,
         const InternalStreamMetadata* metadata);
  // Received: takes the metadata the factory made (or none).
  Stream(StreamID id, int32_t streamValue, const uint8_t* data, int32_t dataLength,
         std::unique_ptr<InternalStreamMetadata> metadata);
  virtual ~Stream() = default;
  // Frees what a received stream owns.
  void release();

  // The block that travels with the payload: the combined block when there
  // is one, else the metadata.
  const InternalStreamMetadata* wireMetadata() const { return combined ? combined : metadata; }

  StreamID id;
  const uint8_t* data;
  int32_t dataLength;
  int32_t streamValue;
  int32_t totalLength;
  // For a received format-and-generic block: its generic part, its format
  // part and the block itself.
  const InternalStreamMetadata* metadata = nullptr;
  const InternalStreamMetadata* formatPart = nullptr;
  const InternalStreamMetadata* combined = nullptr;

 private:
  std::unique_ptr<InternalStreamMetadata> owned_;
};

class StreamBundle {
 public:
  static constexpr uint8_t kKind = 3;
  // For sending: lists the streams, which stay their encoders'.
  StreamBundle(uint8_t channel, uint16_t sequence, uint32_t timestamp, uint8_t kind, std::vector<Stream*> streams);
  // Parses a received bundle; the streams point into bytes, which the caller
  // keeps while the bundle lives. Streams whose descriptors are inconsistent
  // are skipped with a log line.
  StreamBundle(const uint8_t* bytes, size_t length, uint8_t channel, uint16_t sequence, uint8_t kind,
               int32_t endpointValue);
  // Parses a received bundle that keeps its bytes (a decoded block, freed
  // with std::free) for as long as it lives.
  StreamBundle(std::unique_ptr<uint8_t, void (*)(void*)> bytes, size_t length, uint8_t channel, uint16_t sequence,
               uint8_t kind, int32_t endpointValue);
  virtual ~StreamBundle() = default;

  // The whole bundle, padded to whole symbols; empty (logged) when it cannot
  // be described.
  std::vector<uint8_t> serialise() const;
  void releaseStreams();
  const std::vector<Stream*>& streams() const { return streams_; }

  static uint8_t findZARPNetworkStreamType(uint8_t value);

  uint8_t channel;
  uint16_t sequence;
  uint32_t timestamp = 0;
  uint8_t kind;
  int32_t endpointValue = 0;
  uint32_t clientValue = 255;

 private:
  void parse(const uint8_t* bytes, size_t length);

  std::vector<Stream*> streams_;
  std::vector<std::unique_ptr<Stream>> owned_;
  std::unique_ptr<uint8_t, void (*)(void*)> storage_{nullptr, &std::free};
  size_t storageLength_ = 0;
};

// A host buffer handed over with a payload: released with delete[] when its
// size is positive.
struct HostBuffer {
  int32_t size;
  uint8_t* data;
};

class StreamEncoder {
 public:
  static constexpr size_t kMaxStreams = 50;
  static constexpr size_t kMaxHostBuffers = 60;

  explicit StreamEncoder(StreamID id) : streamID(id) {}
  virtual ~StreamEncoder();

  Stream* addStream(HostBuffer* record, const uint8_t* data, int32_t length, uint16_t number,
                    const InternalStreamMetadata* metadata);
  Stream* addStreamWithNextIndex(HostBuffer* record, const uint8_t* data, int32_t length,
                                 const InternalStreamMetadata* metadata);
  void clear();

  StreamID streamID;
  uint16_t streamCounter = 0;
  Stream* currentStream = nullptr;
  std::deque<std::unique_ptr<Stream>> streams;
  std::deque<HostBuffer*> hostBuffers;
};

}  // namespace zarp
