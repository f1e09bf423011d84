// Feeds arbitrary bytes to the receive side of the flat interface twice: as
// a received bundle's bytes, and as the text of a NetIO stream (tally,
// talkback state, anything else); each container is iterated to its end
// and released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zarp/flat/zarp_flat.h"

namespace {

// Walks a container from first record to last and then releases its info, which is the container's
// only release here. The two aborts turn a record that breaks its payload rule into a crash the
// fuzzer reports.
void iterate(ZARP_received_streams_container* container) {
  ZARP_stream_container_info* info = ZARP_get_stream_container_info(container);
  for (ZARP_stream* s = ZARP_get_first_stream(info); s; s = ZARP_get_next_stream(info)) {
    if (s->streamType == s_netIO_camera_control && (s->payloadSize != 2 || !s->payload)) std::abort();
    if (s->streamType == s_netIO_talkback_state) {
      ZARP_talkback_state* state = ZARP_get_talkback_state(s);
      ZARP_talkback_channels_info* channels = ZARP_create_talkback_channels_info(s);
      // Reading each name with strlen makes a missing terminator show as a read past the
      // allocation under a memory checker.
      for (auto* c = ZARP_get_first_talkback_channel_info(channels); c;
           c = ZARP_get_next_talkback_channel_info(channels))
        if (c->name) (void)std::strlen(c->name);
      ZARP_release_talkback_channels_info(channels);
      // A record without a state still goes through the iterator, which has to accept null.
      ZARP_subscribed_talkback_channels_info* subscribed =
          ZARP_create_subscribed_talkback_channels_info(state ? state->subscribed : nullptr);
      while (ZARP_get_next_subscribed_talkback_channel(subscribed)) {
      }
      ZARP_release_subscribed_talkback_channels_info(subscribed);
    }
    // An unparsed record must carry a null payload.
    if (s->streamType == s_netIO_unparsed && s->payload) std::abort();
  }
  ZARP_release_stream_container_info(info);
}

ZARP_received_streams_container* fromBytes(const uint8_t* data, size_t size) {
  // malloc(0) may return null, so an empty input asks for one byte. Otherwise the copy has the
  // exact input size, leaving no slack to hide an overread.
  auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  return new zarp::StreamBundle(std::unique_ptr<uint8_t, void (*)(void*)>(copy, &std::free), size, 1, 1,
                                zarp::StreamBundle::kKind, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iterate(fromBytes(data, size));
  // The raw pass above runs for every size; wrapping needs one to 60000 bytes.
  if (size == 0 || size > 60000) return 0;
  zarp::Stream stream(zarp::StreamID(1, zarp::t_netIOMesssageAudio), 0, data, int32_t(size), nullptr);
  zarp::StreamBundle sending(1, 1, 0, zarp::StreamBundle::kKind, {&stream});
  std::vector<uint8_t> bytes = sending.serialise();
  if (!bytes.empty()) iterate(fromBytes(bytes.data(), bytes.size()));
  return 0;
}
