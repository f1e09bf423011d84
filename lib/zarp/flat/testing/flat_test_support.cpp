/*
 * Builds received containers by serialising an outgoing bundle and constructing a second one from
 * the bytes, so tests read streams from wire data. It also supplies cloud callbacks that append
 * pairing stores and removals to a RecordingHost under its mutex. That host must be the user data
 * passed with them.
 */
#include "zarp/flat/testing/flat_test_support.h"

#include <cstdlib>
#include <cstring>

namespace flattest {

ZARP_received_streams_container* receivedContainer(const std::vector<StreamSpec>& specs, uint8_t channel,
                                                   uint16_t sequence, uint32_t timestamp) {
  // Owns the streams until serialise() has run; list only borrows their pointers.
  std::vector<std::unique_ptr<zarp::Stream>> streams;
  std::vector<zarp::Stream*> list;
  for (const StreamSpec& s : specs) {
    streams.push_back(std::make_unique<zarp::Stream>(zarp::StreamID(s.id, s.type), 0,
                                                     reinterpret_cast<const uint8_t*>(s.payload.data()),
                                                     int32_t(s.payload.size()), s.metadata));
    list.push_back(streams.back().get());
  }
  zarp::StreamBundle sending(channel, sequence, timestamp, zarp::StreamBundle::kKind, list);
  std::vector<uint8_t> bytes = sending.serialise();
  // Allocated with malloc to match the std::free deleter that goes with the bytes.
  auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(copy, bytes.data(), bytes.size());
  auto* received = new zarp::StreamBundle(std::unique_ptr<uint8_t, void (*)(void*)>(copy, &std::free), bytes.size(),
                                          channel, sequence, zarp::StreamBundle::kKind, 0);
  // The receiving constructor is not given the timestamp, so it is set here.
  received->timestamp = timestamp;
  return received;
}

ORVIK_cloud_conn_callbacks RecordingHost::callbacks() const {
  // Zeroed, so callbacks not set below stay null.
  ORVIK_cloud_conn_callbacks c{};
  c.storePairingDataCallback = [](void* user, const ORVIK_pairing_data* data) {
    auto* host = static_cast<RecordingHost*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    // Copies by explicit length, so embedded zero bytes survive.
    host->stored.push_back({std::string(data->key, data->keyLength), std::string(data->data, data->dataLength)});
  };
  c.removePairingDataCallback = [](void* user, const char* key, int32_t length) {
    auto* host = static_cast<RecordingHost*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->removed.emplace_back(key, size_t(length));
  };
  return c;
}

}  // namespace flattest
