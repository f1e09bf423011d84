/*
 * Writes and reads the header at the front of a serialised bundle. The constructor first turns the
 * bundle's streams into descriptors and sums their lengths, then checks the limits, and finally
 * writes length, timestamp and descriptors into a zero-padded buffer. Decode goes the other way
 * and, as the wire holds no stream count, reads descriptors until it reaches the offset where the
 * first region starts. Both report success through ok(). A decoded descriptor gives the start of
 * its region but not dataLength, which stays 0.
 */
#include "zarp/transport/stream_bundle_header.h"

#include <string>

#include "zarp/transport/logger.h"
#include "zarp/transport/lt_random.h"
#include "zarp/transport/stream_bundle.h"
#include "zarp/transport/wire_bytes.h"

namespace zarp {

namespace {
const char kBuildTag[] = "StreamBundleHeader::StreamBundleHeader";
const char kDecodeTag[] = "StreamBundleHeader::Decode";
}  // namespace

StreamBundleHeaderStreamDescriptor::StreamBundleHeaderStreamDescriptor(uint8_t number, uint8_t type, uint16_t frame,
                                                                       uint32_t data, const FlexiUInt30& meta)
    : streamNumber(number), streamType(type), frameNumber(frame), metadataLength(meta), dataLength(data) {
  // The metadata length itself takes 1 to 4 bytes, so a descriptor is 7 bytes without metadata and
  // 8 to 11 with it.
  descriptorLength = hasMetadata() ? kFixedLength + metadataLength.byteLength() : kFixedLength;
}

// pos > length is tested first because length - pos is unsigned and would wrap. The position is
// not put back on failure.
bool StreamBundleHeaderStreamDescriptor::decode(const uint8_t* d, size_t length, size_t& pos) {
  if (pos > length || length - pos < size_t(kFixedLength)) return false;
  streamNumber = d[pos];
  streamType = d[pos + 1];
  frameNumber = readBe16(d + pos + 2);
  pos += 4;
  if (!location.decode(d, length, pos)) return false;
  metadataLength = emptyMetadataLength();
  if (location.flag && !metadataLength.decode(d, length, pos)) return false;
  descriptorLength = location.flag ? kFixedLength + metadataLength.byteLength() : kFixedLength;
  return true;
}

// Regions lie in descriptor order, so the calls must follow that order and share one offset. With
// two streams of 10 data bytes and no metadata the header is 22 bytes: the first call writes 22
// and leaves 32 for the second.
void StreamBundleHeaderStreamDescriptor::encode(std::vector<uint8_t>& out, uint32_t& regionOffset) const {
  size_t pos = out.size();
  out.resize(pos + size_t(descriptorLength));
  uint8_t* p = out.data();
  p[pos] = streamNumber;
  p[pos + 1] = streamType;
  writeBe16(p + pos + 2, frameNumber);
  pos += 4;
  Flagged3Bytes(regionOffset, hasMetadata()).encode(p, pos);
  if (hasMetadata()) {
    std::vector<uint8_t> m = metadataLength.encode();
    std::copy(m.begin(), m.end(), p + pos);
  }
  regionOffset += metadataLength.value() + dataLength;
}

StreamBundleHeader::StreamBundleHeader(const StreamBundle& bundle) : timestamp(bundle.timestamp) {
  uint64_t descriptorBytes = 0;
  uint64_t content = 0;
  for (const Stream* s : bundle.streams()) {
    const InternalStreamMetadata* m = s->wireMetadata();
    FlexiUInt30 metaLength = m ? m->size : FlexiUInt30();
    if (!metaLength.representable()) {
      zlog("metadata length beyond 30 bits: " + std::to_string(metaLength.value()), 1, kBuildTag);
      return;
    }
    descriptors.emplace_back(s->id.streamNumber, s->id.streamType, bundle.sequence, uint32_t(s->dataLength),
                             metaLength);
    descriptorBytes += uint64_t(descriptors.back().descriptorLength);
    content += uint64_t(uint32_t(s->dataLength)) + metaLength.value();
  }
  uint64_t header = 8 + descriptorBytes;
  uint64_t length = header + content;
  // The header length travels as the first region's offset and is counted
  // in 8 bits by receivers of this format: more cannot be described.
  if (header > kMaxHeaderLength) {
    zlog("Err headerLength: " + std::to_string(header) + " for " + std::to_string(descriptors.size()) + " streams", 1,
         kBuildTag);
    descriptors.clear();
    return;
  }
  if (length > kMaxBundleLength) {
    zlog("Err bundleLength: " + std::to_string(length) + ", bundleLength24: " + std::to_string(length & 0xFFFFFF), 1,
         kBuildTag);
    descriptors.clear();
    return;
  }
  // Every region offset (the last one included) has to fit 23 bits.
  uint64_t lastOffset = header;
  // The last descriptor is left out of the sum because the start of its region has to fit, not the
  // end. Writing i + 1 < size() also keeps an empty list from wrapping.
  for (size_t i = 0; i + 1 < descriptors.size(); ++i)
    lastOffset += descriptors[i].metadataLength.value() + descriptors[i].dataLength;
  if (lastOffset > kMaxRegionOffset) {
    zlog("Err regionOffset: " + std::to_string(lastOffset) + " beyond 23 bits", 1, kBuildTag);
    descriptors.clear();
    return;
  }
  headerLength = int32_t(header);
  bundleLength = int32_t(length);
  uint32_t s = symbolSizeFor(length);
  // Rounds up to a multiple of the symbol size: with s = 1024, a length of 1025 gives 2048 and
  // 1024 stays 1024.
  bufferSize = int32_t((length + s - 1) / s * s);
  buffer_.reserve(size_t(bufferSize));
  buffer_.resize(8);
  // The length check above keeps the top byte of these four at zero, which is what Decode demands
  // of b[0].
  writeBe32(buffer_.data(), uint32_t(length));
  writeBe32(buffer_.data() + 4, timestamp);
  uint32_t offset = uint32_t(header);
  for (const auto& d : descriptors) d.encode(buffer_, offset);
  buffer_.resize(size_t(bufferSize), 0);
  ok_ = true;
}

StreamBundleHeader StreamBundleHeader::Decode(const uint8_t* b, uint32_t length) {
  StreamBundleHeader h;
  if (!b || length < 8) {
    zlog("bundle shorter than its header: " + std::to_string(length), 2, kDecodeTag);
    return h;
  }
  uint32_t total = readBe32(b);
  h.timestamp = readBe32(b + 4);
  if (b[0] != 0) {
    zlog("ZARP.error.Ingest.StreamBundleHeader.startByteAndBundleLength", 2, kDecodeTag);
    return h;
  }
  if (total > length || total < 8) {
    zlog("bundle length " + std::to_string(total) + " beyond the " + std::to_string(length) + " bytes received", 2,
         kDecodeTag);
    return h;
  }
  size_t pos = 8;
  size_t firstOffset = 0;
  // Two descriptors without metadata give firstOffset 22, and pos goes 8, 15, 22 and stops. A
  // total of 8 skips the loop and yields a valid header with no descriptors.
  while (pos < total) {
    StreamBundleHeaderStreamDescriptor d;
    if (!d.decode(b, total, pos)) {
      zlog("descriptor beyond the bundle at " + std::to_string(pos), 2, kDecodeTag);
      h.descriptors.clear();
      return h;
    }
    if (h.descriptors.empty()) firstOffset = d.location.value;
    h.descriptors.push_back(d);
    if (pos >= firstOffset) break;
  }
  h.headerLength = int32_t(pos);
  h.bundleLength = int32_t(total);
  h.bufferSize = int32_t(length);
  h.ok_ = true;
  return h;
}

}  // namespace zarp
