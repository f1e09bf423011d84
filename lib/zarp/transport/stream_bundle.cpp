/*
 * Turns streams into one contiguous bundle buffer and back, and keeps an encoder's recent streams
 * and host buffers. parse decodes the header, checks each region and builds streams that point
 * into the given bytes; serialise writes the header and then each stream's metadata and data in
 * the same order. Parsed data is not copied, so the bytes must outlive the streams: one
 * constructor keeps them in storage_, the raw-pointer one leaves that to the caller.
 */
#include "zarp/transport/stream_bundle.h"

#include <cstring>
#include <string>

#include "zarp/transport/logger.h"
#include "zarp/transport/stream_bundle_header.h"

namespace zarp {

// Borrows the metadata, which must outlive the stream. totalLength adds its declared size to the
// data: 100 bytes of data with 12 of metadata give 112.
Stream::Stream(StreamID i, int32_t value, const uint8_t* d, int32_t length, const InternalStreamMetadata* m)
    : id(i), data(d), dataLength(length), streamValue(value), totalLength(length), metadata(m) {
  if (m) totalLength += int32_t(m->size.value());
}

Stream::Stream(StreamID i, int32_t value, const uint8_t* d, int32_t length, std::unique_ptr<InternalStreamMetadata> m)
    : id(i), data(d), dataLength(length), streamValue(value), totalLength(length), owned_(std::move(m)) {
  if (!owned_) return;
  totalLength += int32_t(owned_->size.value());
  if (owned_->type == 0) {
    zlog("\U0001F440StreamGenericMetadata", 2, "Stream::Stream");
    metadata = owned_.get();
  } else if (owned_->type == 3) {
    // Type 3 holds two parts. combined names the whole, metadata and formatPart point inside it,
    // so all three are valid only as long as owned_.
    auto* c = static_cast<StreamFormatAndGenericMetadata*>(owned_.get());
    combined = c;
    metadata = c->genericPart.get();
    formatPart = c->formatPart.get();
  } else {
    metadata = owned_.get();
  }
}

void Stream::release() {
  metadata = formatPart = combined = nullptr;
  owned_.reset();
}

// Takes plain pointers without ownership: the caller keeps these streams alive.
StreamBundle::StreamBundle(uint8_t ch, uint16_t seq, uint32_t ts, uint8_t k, std::vector<Stream*> streams)
    : channel(ch), sequence(seq), timestamp(ts), kind(k), streams_(std::move(streams)) {}

StreamBundle::StreamBundle(const uint8_t* bytes, size_t length, uint8_t ch, uint16_t seq, uint8_t k, int32_t value)
    : channel(ch), sequence(seq), kind(k), endpointValue(value) {
  parse(bytes, length);
}

StreamBundle::StreamBundle(std::unique_ptr<uint8_t, void (*)(void*)> bytes, size_t length, uint8_t ch, uint16_t seq,
                           uint8_t k, int32_t value)
    : channel(ch), sequence(seq), kind(k), endpointValue(value), storage_(std::move(bytes)), storageLength_(length) {
  if (storage_) parse(storage_.get(), storageLength_);
}

void StreamBundle::parse(const uint8_t* bytes, size_t length) {
  // Clamped because a plain cast would wrap: a length of 0x100000010 would become 16.
  uint32_t len = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(length);
  StreamBundleHeader header = StreamBundleHeader::Decode(bytes, len);
  timestamp = header.timestamp;
  if (!header.ok()) return;
  const auto& d = header.descriptors;
  uint64_t total = uint64_t(header.bundleLength);
  for (size_t i = 0; i < d.size(); ++i) {
    uint64_t o = d[i].location.value;
    uint64_t g = d[i].hasMetadata() ? d[i].metadataLength.value() : 0;
    // A region ends where the next one starts, the last at the bundle's end. With offsets 40 and
    // 100 and a bundle length of 180, the regions are 40 to 100 and 100 to 180; 10 bytes of
    // metadata in the first leave 50 bytes of data from 50 on.
    uint64_t end = i + 1 < d.size() ? uint64_t(d[i + 1].location.value) : total;
    // A region must lie behind the descriptors, inside the bundle, and hold
    // at least its metadata; a stream that does not is left out.
    if (end > total || o < uint64_t(header.headerLength) || end < o + g) {
      zlog("\U0001F440Error in  StreamBundle", 2, "StreamBundle::StreamBundle");
      continue;
    }
    StreamID id(d[i].streamNumber, findZARPNetworkStreamType(d[i].streamType));
    std::unique_ptr<InternalStreamMetadata> m;
    if (g > 0) m = StreamMetadataFactory::create(bytes + o, size_t(g));
    owned_.push_back(
        std::make_unique<Stream>(id, int32_t(d[i].frameNumber), bytes + o + g, int32_t(end - o - g), std::move(m)));
    // The stream itself lives on the heap, so this pointer stays valid when owned_ grows and moves
    // its elements.
    streams_.push_back(owned_.back().get());
  }
}

std::vector<uint8_t> StreamBundle::serialise() const {
  StreamBundleHeader header(*this);
  if (!header.ok()) return {};
  // The header's buffer becomes the output. The copies below never enlarge it, so it must already
  // span the whole bundle.
  std::vector<uint8_t> out = std::move(header.buffer());
  size_t pos = size_t(header.headerLength);
  for (const Stream* s : streams_) {
    if (const InternalStreamMetadata* m = s->wireMetadata()) {
      std::vector<uint8_t> bytes = m->bytes();
      // The header declared size bytes: anything else would shift every
      // later region.
      if (bytes.size() != m->size.value()) {
        zlog("metadata of type " + std::to_string(m->type) + " declares " + std::to_string(m->size.value()) +
                 " bytes but has " + std::to_string(bytes.size()),
             1, "StreamBundle::serialise");
        return {};
      }
      if (!bytes.empty()) std::memcpy(out.data() + pos, bytes.data(), bytes.size());
      pos += bytes.size();
    }
    if (s->dataLength > 0) std::memcpy(out.data() + pos, s->data, size_t(s->dataLength));
    // A negative length counts as no data, so that pos cannot move back.
    pos += size_t(std::max(s->dataLength, 0));
  }
  return out;
}

// streams_ may point to objects in owned_, so they are released before owned_ destroys them.
void StreamBundle::releaseStreams() {
  for (Stream* s : streams_) s->release();
  streams_.clear();
  owned_.clear();
}

// A type above 5 becomes 0 with a log line, so the stream is kept.
uint8_t StreamBundle::findZARPNetworkStreamType(uint8_t value) {
  if (value <= 5) return value;
  zlog("\U0001F440Error. invalid stream type", 2, "StreamBundle::findZARPNetworkStreamType");
  return 0;
}

StreamEncoder::~StreamEncoder() { clear(); }

// Appends a stream and makes it current. A non-null record passes to the encoder and must come
// from new, its data from new[] when size is above 0. The returned pointer lasts until later
// streams push this one out or clear runs.
Stream* StreamEncoder::addStream(HostBuffer* record, const uint8_t* data, int32_t length, uint16_t number,
                                 const InternalStreamMetadata* metadata) {
  streamCounter = number;
  streams.push_back(std::make_unique<Stream>(streamID, number, data, length, metadata));
  currentStream = streams.back().get();
  if (streams.size() > kMaxStreams) streams.pop_front();
  if (record) {
    hostBuffers.push_back(record);
    if (hostBuffers.size() > kMaxHostBuffers) {
      HostBuffer* oldest = hostBuffers.front();
      hostBuffers.pop_front();
      if (oldest->size > 0) delete[] oldest->data;
      delete oldest;
    }
  }
  return currentStream;
}

Stream* StreamEncoder::addStreamWithNextIndex(HostBuffer* record, const uint8_t* data, int32_t length,
                                              const InternalStreamMetadata* metadata) {
  // The cast wraps the number: 65535 is followed by 0.
  return addStream(record, data, length, uint16_t(streamCounter + 1), metadata);
}

void StreamEncoder::clear() {
  streams.clear();
  // Reset because it would point to a destroyed stream. streamCounter is kept, so numbering goes
  // on after a clear.
  currentStream = nullptr;
  for (HostBuffer* r : hostBuffers) {
    if (r->size > 0) delete[] r->data;
    delete r;
  }
  hostBuffers.clear();
}

}  // namespace zarp
