// The header that opens a serialised stream bundle: the bundle length (24
// bits), the timestamp and one descriptor per stream naming where its region
// (metadata, then data) starts. The buffer is padded to whole symbols of the
// size the fountain encoder will choose for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarp/transport/flexi_integers.h"

namespace zarp {

class StreamBundle;

struct StreamBundleHeaderStreamDescriptor {
  static constexpr int32_t kFixedLength = 7;
  StreamBundleHeaderStreamDescriptor() = default;
  StreamBundleHeaderStreamDescriptor(uint8_t number, uint8_t type, uint16_t frame, uint32_t dataLength,
                                     const FlexiUInt30& metadataLength);
  // Reads one descriptor at position within length; false when it does not
  // fit.
  bool decode(const uint8_t* data, size_t length, size_t& position);
  // Appends the wire form with the running region offset, then advances it.
  void encode(std::vector<uint8_t>& out, uint32_t& regionOffset) const;
  bool hasMetadata() const { return !metadataLength.equals(emptyMetadataLength()); }

  uint8_t streamNumber = 0;
  uint8_t streamType = 0;
  uint16_t frameNumber = 0;
  int32_t descriptorLength = kFixedLength;
  FlexiUInt30 metadataLength;
  Flagged3Bytes location;
  uint32_t dataLength = 0;
};

class StreamBundleHeader {
 public:
  static constexpr uint32_t kMaxBundleLength = 0xFFFFFF;
  static constexpr uint32_t kMaxRegionOffset = 0x7FFFFF;
  static constexpr uint32_t kMaxHeaderLength = 255;

  // Builds the header of a bundle to send. On success buffer() holds
  // bufferSize zeroed bytes with the header written at the start; on failure
  // (logged) it is empty.
  explicit StreamBundleHeader(const StreamBundle& bundle);
  // Reads the header of received bytes; ok() is false (logged) when it is not
  // a bundle or reaches beyond the bytes.
  static StreamBundleHeader Decode(const uint8_t* bytes, uint32_t length);

  bool ok() const { return ok_; }
  std::vector<uint8_t>& buffer() { return buffer_; }
  void releaseDescriptors() { descriptors.clear(); }

  std::vector<StreamBundleHeaderStreamDescriptor> descriptors;
  uint32_t timestamp = 0;
  int32_t bundleLength = 0;
  int32_t bufferSize = 0;
  int32_t headerLength = 0;

 private:
  StreamBundleHeader() = default;
  bool ok_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace zarp
